// A task started on the loop now, whose result a test takes later, while it goes on meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/registration.h"
#include "base/task.h"

namespace tarvine::test {

template <class T>
class Running {
 public:
  explicit Running(Task<T> task) : state_(std::make_shared<State>()) {
    spawn(body(std::move(task), state_));
  }
  bool done() const { return state_->result.has_value(); }
  Task<T> result() {
    std::shared_ptr<State> state = state_;
    while (!state->result) co_await HookWaiter{state->finished};
    co_return std::move(*state->result);
  }

 private:
  struct State {
    std::optional<T> result;
    Hooks finished;
  };
  static Task<void> body(Task<T> task, std::shared_ptr<State> state) {
    state->result.emplace(co_await std::move(task));
    state->finished.fire();
  }
  std::shared_ptr<State> state_;
};

}  // namespace tarvine::test
