/*
 * The token's shared state is one flag with its hooks. cancel sets the flag before firing the
 * hooks. Both awaiters register hooks that post the suspended coroutine to the current Loop, so it
 * is not resumed inside cancel.
 */
#include "base/cancel.h"

#include <utility>

#include "base/loop.h"

namespace tarvine {

const Error errCanceled("context canceled");

void CancelToken::cancel() const {
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->hooks.fire();
}

Registration CancelToken::onCancel(std::function<void()> fn) const {
  if (state_->cancelled) return {};
  return state_->hooks.add(std::move(fn));
}

void CancelToken::Waiter::await_suspend(std::coroutine_handle<> h) {
  reg_ = token_.onCancel([h] { Loop::current().post(h); });
}

}  // namespace tarvine

namespace tarvine {

void FirstCancelled::await_suspend(std::coroutine_handle<> h) {
  auto wake = [this, h] {
    // Both tokens may fire, but only the first posts h, so the coroutine is resumed once.
    if (std::exchange(woken_, true)) return;
    Loop::current().post(h);
  };
  ra_ = a_.onCancel(wake);
  rb_ = b_.onCancel(wake);
}

}  // namespace tarvine
