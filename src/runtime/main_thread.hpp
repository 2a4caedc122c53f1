#pragma once
// How workers reach the thread that owns the desktop shell's event loop.

#include <functional>

namespace ovik::runtime {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues fn to run on the main thread; returns at once.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and returns when it has run. Called on the main
  // thread itself, runs fn directly (waiting would deadlock).
  virtual void post_and_wait(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
};

}  // namespace ovik::runtime
