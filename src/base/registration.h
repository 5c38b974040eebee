// A hook into some source of events (a token, a channel, a timer) that is removed when the
// registration is dropped, so a waiter that goes away never hears from the source again.
#pragma once

#include <functional>
#include <utility>

namespace tarvine {

class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> remove) : remove_(std::move(remove)) {}
  Registration(Registration&& o) noexcept : remove_(std::exchange(o.remove_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      reset();
      remove_ = std::exchange(o.remove_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  void reset() {
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::function<void()> remove_;
};

}  // namespace tarvine

#include <cstdint>
#include <map>
#include <memory>

namespace tarvine {

// The callbacks waiting for one event. fire() runs every callback registered so far, once, and
// clears the list; a registration dropped before that is never run.
class Hooks {
 public:
  Hooks() : state_(std::make_shared<State>()) {}

  [[nodiscard]] Registration add(std::function<void()> fn) {
    uint64_t id = state_->next++;
    state_->callbacks.emplace(id, std::move(fn));
    return Registration([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock()) state->callbacks.erase(id);
    });
  }

  // Runs only the oldest callback registered so far, if there is one.
  void fireOne() {
    std::shared_ptr<State> state = state_;
    if (!state->callbacks.empty()) runOldest(*state);
  }

  void fire() {
    // One at a time, each taken out before it runs: a callback may drop registrations still
    // waiting their turn (its owner going away), and those must not run. Callbacks added while
    // firing wait for the next fire. The state is held here in case a callback destroys `this`.
    std::shared_ptr<State> state = state_;
    const uint64_t end = state->next;
    while (!state->callbacks.empty() && state->callbacks.begin()->first < end) runOldest(*state);
  }

 private:
  struct State {
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> callbacks;
  };

  // Takes the oldest callback out before it runs, so that it runs once even if it fires again.
  static void runOldest(State& state) {
    std::function<void()> fn = std::move(state.callbacks.begin()->second);
    state.callbacks.erase(state.callbacks.begin());
    fn();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvine
