// Channel<T>: a queue of fixed capacity between tasks of the loop.
//
// trySend offers a value without waiting; send waits for room; receive waits for a value. After
// close() nothing more is accepted, waiting senders get false, and receivers drain what is left
// and then get nullopt. State lives on the loop: no locking.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "base/loop.h"
#include "base/registration.h"
#include "base/task.h"

namespace tarvine {

// Suspends until `hooks` fires.
struct HookWaiter {
  Hooks& hooks;
  Registration reg{};
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    reg = hooks.add([h] { Loop::current().post(h); });
  }
  void await_resume() noexcept { reg.reset(); }
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return buffer_.size(); }
  bool closed() const { return closed_; }

  // False when the channel is full or closed; the value is then dropped.
  bool trySend(T value) {
    if (closed_ || buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(value));
    readable_.fire();
    return true;
  }

  // Waits for room; false when the channel is closed before the value got in.
  Task<bool> send(T value) {
    for (;;) {
      if (closed_) co_return false;
      if (buffer_.size() < capacity_) {
        buffer_.push_back(std::move(value));
        readable_.fire();
        co_return true;
      }
      co_await HookWaiter{writable_};
    }
  }

  std::optional<T> tryReceive() {
    if (buffer_.empty()) return std::nullopt;
    T value = std::move(buffer_.front());
    buffer_.pop_front();
    // One slot, one sender: waking them all would make a long line of senders quadratic.
    writable_.fireOne();
    return value;
  }

  // Waits for a value; nullopt once the channel is closed and empty.
  Task<std::optional<T>> receive() {
    for (;;) {
      if (auto value = tryReceive()) co_return value;
      if (closed_) co_return std::nullopt;
      co_await HookWaiter{readable_};
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    readable_.fire();
    writable_.fire();
  }

  // Runs `fn` once a value may be there or the channel was closed; same rules as
  // CancelToken::onCancel.
  [[nodiscard]] Registration onReadable(std::function<void()> fn) {
    return readable_.add(std::move(fn));
  }

 private:
  std::size_t capacity_;
  std::deque<T> buffer_;
  bool closed_ = false;
  Hooks readable_;
  Hooks writable_;
};

}  // namespace tarvine
