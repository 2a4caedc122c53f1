/*
 * Runtime owns one io_context, kept running by a work guard and run by at least two worker
 * threads. Two services are registered on that context: a BlockingPool of at least one thread and
 * an IoThread with its own single-threaded context. shutdown runs once: it releases the guard,
 * stops and joins the workers, then stops the I/O thread and the pool. IntervalTimer keeps a
 * running deadline, so ticks follow a fixed schedule instead of drifting by the caller's delays.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace ovik::runtime {

namespace {
// Set once by each worker as it starts, so a thread belonging to another Runtime, or no runtime,
// compares unequal.
thread_local const Runtime* current_worker_runtime = nullptr;

// Names show in top, perf and /proc, so a wake-up can be told apart by its thread.
void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : guard_(asio::make_work_guard(io_)),
      blocking_(&asio::make_service<BlockingPool>(
          io_, std::max<std::size_t>(options.blocking_threads, 1))) {
  // use_service creates the I/O thread service here, so its thread starts with the runtime rather
  // than on first use.
  io_thread();
  const std::size_t n = std::max<std::size_t>(options.worker_threads, 2);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      name_this_thread("ovik-worker");
      current_worker_runtime = this;
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

bool Runtime::on_worker_thread() const {
  return current_worker_runtime == this;
}

void Runtime::shutdown() {
  // Makes a second call, such as the destructor after an explicit shutdown, do nothing.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // stop makes run return even with handlers still queued; those stay in io_ until it is
  // destroyed.
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  io_thread().stop();
  blocking_->stop();
}

IoThread::IoThread(asio::execution_context& owner)
    : asio::execution_context::service(owner), guard_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    name_this_thread("ovik-io");
    io_.run();
  });
}

IoThread::~IoThread() {
  stop();
}

void IoThread::stop() {
  // An empty guard marks a thread already stopped, so repeated calls return at once.
  if (!guard_) return;
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void IoThread::shutdown() {
  stop();
  // Unlike stop, this also destroys the handlers still queued, through the shutdown that Context
  // exposes.
  io_.shutdown();
}

IoThread& io_thread_of(const asio::any_io_executor& ex) {
  return asio::use_service<IoThread>(asio::query(ex, asio::execution::context));
}

BlockingPool::BlockingPool(asio::execution_context& owner, std::size_t threads)
    : asio::execution_context::service(owner), pool_(std::in_place, threads) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::stop() {
  // pool_ is empty after shutdown, so stop is a no-op from then on.
  if (!pool_) return;
  pool_->stop();
  pool_->join();
}

void BlockingPool::shutdown() {
  stop();
  pool_.reset();
}

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

IntervalTimer::IntervalTimer(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period) {}

Task<void> IntervalTimer::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!next_) {
    next_ = now + period_;
    co_return;
  }
  // With a 1s period: a call at t=0 sets the deadline to 1 and returns. A call at 0.2 waits until
  // 1 and moves the deadline to 2. A call at 3.5 finds 2 past, returns at once and moves it to 3.
  // The next call finds 3 past and returns at once, and the call after that waits until 4.
  const auto due = *next_;
  *next_ += period_;
  if (due <= now) co_return;  // catching up on missed ticks
  timer_.expires_at(due);
  co_await timer_.async_wait(asio::use_awaitable);
}

}  // namespace ovik::runtime
