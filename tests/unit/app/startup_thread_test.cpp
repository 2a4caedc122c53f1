/*
 * Checks run_on_startup_thread. The callable must run on a newly created thread, with at least 8
 * MiB of stack for kStartupStack. The returned outcome must tell normal completion, a thrown
 * exception and a failed thread creation apart.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <stdexcept>

#include "lib/app/startup_thread.hpp"

using namespace ovik::app;

namespace {

TEST(StartupThread, RunsOnItsOwnLargeStackAndReportsFailures) {
  std::size_t stack = 0;
  pthread_t self = pthread_self();
  bool other_thread = false;
  EXPECT_EQ(run_on_startup_thread(kStartupStack,
                                  [&] {
                                    other_thread = !pthread_equal(self, pthread_self());
                                    pthread_attr_t attr;
                                    // pthread_getattr_np, a GNU extension, reports the running
                                    // thread's actual attributes, including the stack size it got.
                                    pthread_getattr_np(pthread_self(), &attr);
                                    pthread_attr_getstacksize(&attr, &stack);
                                    pthread_attr_destroy(&attr);
                                  }),
            StartupThreadOutcome::Done);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);

  // An exception thrown by the callable is caught on the thread and reported as Failed, not
  // rethrown in the caller.
  EXPECT_EQ(run_on_startup_thread(kStartupStack,
                                  [] { throw std::logic_error("version text does not parse"); }),
            StartupThreadOutcome::Failed);
  // A stack no system can give: the thread cannot be created.
  EXPECT_EQ(run_on_startup_thread(std::numeric_limits<std::size_t>::max() / 2, [] {}),
            StartupThreadOutcome::NoThread);
}

}  // namespace
