/*
 * Runs one dedicated thread that takes functions from a mutex-guarded queue in order and sleeps on
 * a condition variable while the queue is empty. post appends and wakes that thread. post_and_wait
 * wraps the function so that it fulfils a promise, then blocks on the matching future. The loop
 * exits only once stopping_ is set and the queue is empty, so work queued before destruction still
 * runs.
 */
#include "runtime/plain_main_thread.hpp"

#include <future>

namespace ovik::runtime {

// thread_ is declared last, so the mutex, queue and flag are constructed before loop starts
// reading them.
PlainMainThread::PlainMainThread() : thread_([this] { loop(); }) {}

PlainMainThread::~PlainMainThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PlainMainThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void PlainMainThread::post_and_wait(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference holds because finished.get() does not return before the wrapper has set
  // the promise. An exception from fn is rethrown to the caller there.
  post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

bool PlainMainThread::is_main_thread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void PlainMainThread::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace ovik::runtime
