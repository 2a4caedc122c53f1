#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/plain_main_thread.hpp"
#include "runtime/runtime.hpp"

namespace ovik::runtime {
namespace {

using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a capturing lambda coroutine would
// outlive its closure.
Task<void> report_worker(Runtime& rt, std::promise<bool>& ran) {
  ran.set_value(rt.on_worker_thread());
  co_return;
}

Task<void> wait_blocking(Runtime& rt, std::shared_future<void> gate, std::atomic<int>& finished) {
  auto op = rt.run_blocking([gate] {
    gate.wait();
    return 5;
  });
  Result<int> r = co_await std::move(op);
  if (r && *r == 5 && rt.on_worker_thread()) ++finished;
}

Task<int> answer() {
  co_return 42;
}

Task<std::vector<std::chrono::milliseconds>> tick_times() {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  IntervalTimer t(ex, 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto since = [start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  std::vector<std::chrono::milliseconds> at;
  co_await t.tick();
  at.push_back(since());
  co_await t.tick();
  at.push_back(since());
  co_await sleep_for(520ms);  // misses the ticks due at 400 and 600 ms
  for (int i = 0; i < 3; ++i) {
    co_await t.tick();
    at.push_back(since());
  }
  co_return at;
}

TEST(Runtime, StartsAtLeastTwoWorkersAndRunsDetachedTasks) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  EXPECT_EQ(rt.worker_count(), 2u);
  std::promise<bool> ran;
  rt.spawn(report_worker(rt, ran));
  EXPECT_TRUE(ran.get_future().get());
  EXPECT_FALSE(rt.on_worker_thread());
}

TEST(Runtime, BlockingWorkHoldsNoWorker) {
  // Two workers, three blocking waits: a fourth task must still get through.
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 3});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    rt.spawn(wait_blocking(rt, gate, finished));
  }
  const int quick = rt.block_on(answer());
  EXPECT_EQ(quick, 42);
  release.set_value();
  for (int i = 0; i < 3000 && finished < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 3);
}

TEST(Runtime, BlockingTaskThatThrowsEndsWithoutResult) {
  Runtime rt;
  Result<int> r =
      rt.block_on(rt.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("disk on fire"), std::string::npos);
  Result<void> ok = rt.block_on(rt.run_blocking([] {}));
  EXPECT_TRUE(ok);
}

TEST(IntervalTimer, FirstTickAtOnceThenPeriodAndCatchUp) {
  Runtime rt;
  auto elapsed = rt.block_on(tick_times());
  ASSERT_EQ(elapsed.size(), 5u);
  // Bounds leave a whole period of slack so that a slow machine does not fail them.
  EXPECT_LT(elapsed[0], 150ms);
  EXPECT_GE(elapsed[1], 200ms);
  // Missed ticks complete at once, then the schedule resumes at its old phase.
  EXPECT_LT(elapsed[3] - elapsed[2], 150ms);
  EXPECT_GE(elapsed[4], 800ms);
}

TEST(PlainMainThread, RunsInOrderOnItsOwnThread) {
  PlainMainThread main;
  EXPECT_FALSE(main.is_main_thread());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) main.post([&, i] { order.push_back(i); });
  bool inside = false;
  main.post_and_wait([&] { inside = main.is_main_thread(); });
  EXPECT_TRUE(inside);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(PlainMainThread, PostAndWaitFromTheMainThreadRunsDirectly) {
  PlainMainThread main;
  int depth = 0;
  main.post_and_wait([&] {
    main.post_and_wait([&] { depth = 2; });  // would deadlock if queued
  });
  EXPECT_EQ(depth, 2);
}

}  // namespace
}  // namespace ovik::runtime
