#pragma once
// A value behind its own mutex, with a poisoned mark: when an exception leaves a
// holder's scope while it holds the lock, the mark is set and nothing clears it.
// Later lockers see the mark and treat the value as unusable.
//
//   if (auto config = state.config.lock()) (*config)->lang = "en";   // skipped when poisoned
//   std::optional<AppConfig> copy = state.config.with([](AppConfig& c) { return c; });

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ovik {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. None when the lock is poisoned (it is released again).
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Runs fn on the value under the lock. Answers fn's result (true for a void fn),
  // or none (false) when the lock is poisoned and fn did not run.
  template <class F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F&, T&>;
    auto held = lock();
    if constexpr (std::is_void_v<R>) {
      if (!held) return false;
      fn(**held);
      return true;
    } else {
      if (!held) return std::optional<R>();
      return std::optional<R>(fn(**held));
    }
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace ovik
