#pragma once
// A main thread without a desktop: one thread that runs queued functions in order.
// Stands in for the shell's event loop in tests and in programs without a display.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/main_thread.hpp"

namespace ovik::runtime {

class PlainMainThread final : public MainThread {
 public:
  PlainMainThread();
  ~PlainMainThread() override;  // runs what is queued, then joins
  PlainMainThread(const PlainMainThread&) = delete;
  PlainMainThread& operator=(const PlainMainThread&) = delete;

  void post(std::function<void()> fn) override;
  void post_and_wait(std::function<void()> fn) override;
  bool is_main_thread() const override;

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ovik::runtime
