#pragma once
// The asynchronous runtime every service call and background task runs on.
//
//   Runtime rt;                          // worker io_context on >= 2 threads + blocking pool
//   rt.spawn(task());                    // detached; the result is dropped
//   co_await rt.run_blocking(fn)         // fn runs on the blocking pool; Result<R>
//   blocking_pool_of(ex).executor()      // that pool, reached from a worker's executor
//   IntervalTimer t(rt.executor(), 1s);  // co_await t.tick(): first tick at once
//   rt.block_on(task())                  // from a non-worker thread: run and wait
//   io_thread_of(ex).context()           // the I/O thread's own io_context
//
// Asynchronous operations are coroutines returning boost::asio::awaitable<T>.
// Never hold a lock across a co_await.
//
// g++ 12 may destroy a temporary twice when it sits in a full expression that holds
// a co_await (a lambda, a std::string made from a literal, a defaulted argument).
// Make the operation in a statement of its own, then await it:
//   auto op = rt.run_blocking([state] { return wait(state); });
//   Result<Code> code = co_await std::move(op);

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/result.hpp"

namespace ovik::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// One thread with its own single-threaded io_context, next to the workers: socket and
// timer reactions (the HTTP transfers) all run there, so they never wake a worker, and
// a worker that blocks never stalls them. Belongs to an execution context (the
// runtime's workers); started on first use, stopped with that context or its runtime.
class IoThread : public asio::execution_context::service {
 public:
  using key_type = IoThread;
  static inline asio::execution_context::id id;

  explicit IoThread(asio::execution_context& owner);
  ~IoThread() override;
  asio::io_context& context() { return io_; }
  // Stops and joins the thread; what is queued stays until the owner ends.
  void stop();

 private:
  // The owner shuts down: tasks waiting here are let go while the owner is still
  // whole (they end on the owner's side); clean-ups they hand back stay queued here
  // until this service, and with it the context, is destroyed after the owner's.
  void shutdown() override;

  // An io_context whose handlers can be let go before it is destroyed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };

  Context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// The I/O thread of the execution context that ex belongs to.
IoThread& io_thread_of(const asio::any_io_executor& ex);

// Threads for work that blocks, beside an execution context (the runtime's workers), so
// that it holds up no worker. A runtime makes its own with the size it is given; another
// context gets one thread on first use. Stopped with its runtime or its context; work
// still queued then is dropped while the context is still whole.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& owner, std::size_t threads = 1);
  ~BlockingPool() override;
  asio::thread_pool::executor_type executor() { return pool_->get_executor(); }
  // Stops and joins the threads; queued work stays unrun until the context ends.
  void stop();

 private:
  void shutdown() override;

  std::optional<asio::thread_pool> pool_;
};

// The blocking pool of the execution context that ex belongs to.
BlockingPool& blocking_pool_of(const asio::any_io_executor& ex);

struct RuntimeOptions {
  // At least 2 are started. More only add wake-ups: requests wait without a thread.
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;  // at least 1
};

class Runtime {
 public:
  Runtime() : Runtime(RuntimeOptions{}) {}
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  IoThread& io_thread() { return asio::use_service<IoThread>(io_); }
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  // Starts a task on the workers and forgets it; its result and any exception are dropped.
  template <class T>
  void spawn(Task<T> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
  }

  // Runs fn on the blocking pool and resumes the caller on its own executor once fn
  // has returned. Waiting holds no worker. A throwing fn ends without a result: the
  // answer is then a failure carrying the exception's text.
  template <class F>
  auto run_blocking(F fn) -> Task<Result<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    auto caller = co_await asio::this_coro::executor;
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Result<R>)>(
        [this, caller](auto handler, F f) mutable {
          asio::post(blocking_->executor(), [caller, f = std::move(f),
                                             handler = std::move(handler)]() mutable {
            Result<R> out = invoke_caught(f);
            asio::post(caller, [out = std::move(out), handler = std::move(handler)]() mutable {
              std::move(handler)(std::move(out));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
    co_return co_await std::move(op);
  }

  // Runs a task on the workers and blocks the calling thread until it ends. For
  // threads outside the runtime (tests, start-up); rethrows the task's exception.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the workers, the I/O thread and the blocking pool; pending tasks are
  // destroyed unrun.
  void shutdown();

 private:
  template <class F>
  static auto invoke_caught(F& f) -> Result<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        return {};
      } else {
        return Result<R>(f());
      }
    } catch (const std::exception& e) {
      return fail(std::string("task failed: ") + e.what());
    } catch (...) {
      return fail("task failed");
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  BlockingPool* blocking_ = nullptr;  // a service of io_
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Waits for the given time without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A ticker: the first tick() completes at once, each later one a period after the
// previous deadline. Ticks missed while the caller was busy complete at once, one
// per call, until the ticker has caught up.
class IntervalTimer {
 public:
  IntervalTimer(asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  Task<void> tick();
  void cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

}  // namespace ovik::runtime
