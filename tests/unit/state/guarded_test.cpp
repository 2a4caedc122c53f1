/*
 * Tests Guarded<T>. lock() returns a holder that tests false once the value is poisoned, and an
 * exception that unwinds through a live holder poisons the value for good. with() runs a callable
 * only on a healthy lock and wraps its result. The last test checks that holders exclude each
 * other across threads.
 */
#include "lib/state/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovik {
namespace {

TEST(Guarded, AHolderThatThrowsPoisonsTheLockForGood) {
  Guarded<std::string> g("before");
  EXPECT_THROW(
      {
        auto held = g.lock();
        **held = "half-written";
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_FALSE(g.lock());
  EXPECT_FALSE(g.lock());  // still poisoned; the lock itself is free again
}

TEST(Guarded, NormalHoldersDoNotPoison) {
  Guarded<int> g(1);
  {
    auto held = g.lock();
    ASSERT_TRUE(held);
    **held += 1;
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(**g.lock(), 2);
}

// with() wraps a value result in an optional and gives true for a void callable. An exception from
// the callable propagates and poisons the lock, after which no callable runs and the result is
// empty.
TEST(Guarded, WithRunsOnlyOnAHealthyLock) {
  Guarded<std::string> g("a");
  EXPECT_EQ(g.with([](std::string& s) { return s + "b"; }), "ab");
  EXPECT_TRUE(g.with([](std::string& s) { s = "c"; }));
  EXPECT_THROW(g.with([](std::string&) -> int { throw std::runtime_error("inside"); }),
               std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(g.with([&](std::string&) { ran = true; }));
  EXPECT_EQ(g.with([](std::string& s) { return s; }), std::nullopt);
  EXPECT_FALSE(ran);
}

// Taking the lock while an unrelated exception unwinds (in a destructor) and
// releasing it normally must not poison it.
TEST(Guarded, LockingDuringUnrelatedUnwindingDoesNotPoison) {
  Guarded<int> g(0);
  struct Writer {
    Guarded<int>& g;
    ~Writer() {
      if (auto held = g.lock()) **held = 7;
    }
  };
  try {
    Writer w{g};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(**g.lock(), 7);
}

// Four threads each make 20000 read-then-write increments. The total reaches exactly 80000 only if
// holders truly exclude each other.
TEST(Guarded, HoldersExcludeEachOther) {
  Guarded<long> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&g] {
      for (int i = 0; i < 20000; ++i) {
        auto held = g.lock();
        long v = **held;
        **held = v + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**g.lock(), 80000);
}

}  // namespace
}  // namespace ovik
