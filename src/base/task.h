// Task<T>: a lazy, move-only coroutine. It starts when awaited and hands control back to its
// awaiter when it ends (symmetric transfer, so long chains do not grow the stack).
// spawn() starts a task that nobody awaits; the loop owns its frame until it ends.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "base/loop.h"

namespace tarvine {

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    if (auto next = h.promise().continuation) return next;
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// The frame of a spawned task: starts at once and frees itself when the task ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      Loop::current().adopt(std::coroutine_handle<promise_type>::from_promise(*this).address());
      return {};
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() noexcept {
      Loop::current().release(std::coroutine_handle<promise_type>::from_promise(*this).address());
      return {};
    }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
};

inline Detached detach(Task<void> task) {
  co_await std::move(task);
}
}  // namespace detail

// Runs `task` on the current loop without waiting for it.
inline void spawn(Task<void> task) {
  detail::detach(std::move(task));
}

// Runs the loop until `task` ends and gives its result.
template <class T>
T runUntilDone(Loop& loop, Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  auto body = [](Loop& loop, Task<T> task, auto& result) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(task));
    }
    loop.exit();
  };
  spawn(body(loop, std::move(task), result));
  if (!loop.run() || !result) std::terminate();  // the loop itself failed
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tarvine
