// race: waits for the first of a cancelled token, an expired timer and a value in a channel, then
// unhooks from the other two. None has priority: when several are ready at once, any may win.
#pragma once

#include <optional>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/task.h"
#include "base/timer.h"

namespace tarvine {

enum class Winner { token, timer, channel };

template <class T>
struct RaceResult {
  Winner winner;
  std::optional<T> value;  // the value taken when the channel won; nullopt if it was closed
};

namespace detail {
// Suspends until any of the sources fires, resuming once however many fire.
class AnyOf {
 public:
  template <class T>
  AnyOf(const CancelToken& token, Timer& timer, Channel<T>& channel)
      : register_([&](std::function<void()> wake) {
          token_ = token.onCancel(wake);
          timer_ = timer.onExpire(wake);
          channel_ = channel.onReadable(std::move(wake));
        }) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    register_([this, h] {
      if (woken_) return;
      woken_ = true;
      Loop::current().post(h);
    });
  }
  void await_resume() noexcept {
    token_.reset();
    timer_.reset();
    channel_.reset();
  }

 private:
  std::function<void(std::function<void()>)> register_;
  Registration token_, timer_, channel_;
  bool woken_ = false;
};
}  // namespace detail

template <class T>
Task<RaceResult<T>> race(CancelToken token, Timer& timer, Channel<T>& channel) {
  for (;;) {
    if (token.cancelled()) co_return RaceResult<T>{Winner::token, std::nullopt};
    if (timer.expired()) co_return RaceResult<T>{Winner::timer, std::nullopt};
    if (auto value = channel.tryReceive())
      co_return RaceResult<T>{Winner::channel, std::move(value)};
    if (channel.closed()) co_return RaceResult<T>{Winner::channel, std::nullopt};
    co_await detail::AnyOf(token, timer, channel);
  }
}

}  // namespace tarvine
