/*
 * Runs a function on a new thread with a chosen stack size and waits for it. Job carries the
 * function and a failure flag, which the caller reads after the join.
 */
#include "lib/app/startup_thread.hpp"

#include <pthread.h>

#include <exception>

namespace ovik::app {

namespace {
struct Job {
  const std::function<void()>* fn;
  bool failed = false;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  try {
    (*job->fn)();
  } catch (...) {
    // An exception is caught here, so it never leaves the thread's start function, and is reported
    // as Failed.
    job->failed = true;
  }
  return nullptr;
}
}  // namespace

StartupThreadOutcome run_on_startup_thread(std::size_t stack_bytes,
                                           const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return StartupThreadOutcome::NoThread;
  Job job{&fn};
  pthread_t thread;
  // A stack size the system refuses, or a failed create, gives NoThread.
  bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return StartupThreadOutcome::NoThread;
  // The join must come first because job lives on this stack frame and the thread writes into it.
  pthread_join(thread, nullptr);
  return job.failed ? StartupThreadOutcome::Failed : StartupThreadOutcome::Done;
}

}  // namespace ovik::app
