#pragma once
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sim::observe {

// One step (completing a file: writing what is left, syncing, renaming) on a thread of
// its own, so whoever starts it completes other things meanwhile; wait() joins it and
// throws the std::runtime_error it ended with, if any.
class BackgroundStep {
 public:
  BackgroundStep() = default;
  ~BackgroundStep() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundStep(const BackgroundStep&) = delete;
  BackgroundStep& operator=(const BackgroundStep&) = delete;

  void start(std::function<void()> step) {
    thread_ = std::thread([this, step = std::move(step)] {
      try {
        step();
      } catch (const std::runtime_error&) {
        failure_ = std::current_exception();
      }
    });
  }
  bool started() const { return thread_.joinable(); }
  // Returns at once when not started (or waited for already).
  void wait() {
    if (!thread_.joinable()) return;
    thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr failure_;  // the thread's until joined
};

}  // namespace sim::observe
