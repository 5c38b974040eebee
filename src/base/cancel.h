// CancelToken: a one-shot cancel signal shared by everyone who holds a copy.
//
// cancel() is idempotent. Callbacks registered with onCancel run inside the first cancel(), in
// registration order; a coroutine waiting with wait() is resumed from the loop afterwards.
// State lives on the loop: no locking.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/registration.h"

namespace tarvine {

// The error of every operation given up because its token was cancelled.
extern const Error errCanceled;  // "context canceled"

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool cancelled() const { return state_->cancelled; }
  const Error& error() const { return errCanceled; }

  // Runs `fn` inside the first cancel(). Nothing is registered when the token is already
  // cancelled: check cancelled() first. `fn` must not resume coroutines itself (post them to the
  // loop), since other callbacks of the same cancel are still to run.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  class Waiter;
  // Suspends until the token is cancelled.
  Waiter wait() const;

 private:
  struct State {
    bool cancelled = false;
    Hooks hooks;
  };
  std::shared_ptr<State> state_;
};

class CancelToken::Waiter {
 public:
  explicit Waiter(const CancelToken& token) : token_(token) {}
  bool await_ready() const noexcept { return token_.cancelled(); }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() noexcept { reg_.reset(); }

 private:
  CancelToken token_;
  Registration reg_;
};

inline CancelToken::Waiter CancelToken::wait() const {
  return Waiter(*this);
}

}  // namespace tarvine

namespace tarvine {

// Suspends until either token is cancelled.
class FirstCancelled {
 public:
  FirstCancelled(CancelToken a, CancelToken b) : a_(std::move(a)), b_(std::move(b)) {}
  bool await_ready() const noexcept { return a_.cancelled() || b_.cancelled(); }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() noexcept {
    ra_.reset();
    rb_.reset();
  }

 private:
  CancelToken a_, b_;
  Registration ra_, rb_;
  bool woken_ = false;
};

inline FirstCancelled firstCancelled(CancelToken a, CancelToken b) {
  return FirstCancelled(std::move(a), std::move(b));
}

}  // namespace tarvine
