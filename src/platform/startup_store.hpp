#pragma once
// Where "start with the system" entries live. The shape follows the Windows
// registry: two places (machine-wide, per-user), a Run value holding the command
// and an approval value by which the desktop can switch the entry off. Failures
// carry a kind, because the callers treat access denied and not found apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovik::platform {

enum class StartupScope { Machine, User };

// The stored type of a Run value. Only the two text types count as an entry.
enum class StartupValueType { String, ExpandString, Binary, Dword, Other };

struct StartupFailure {
  enum class Kind { AccessDenied, NotFound, Other };
  Kind kind = Kind::Other;
  std::string text;  // the system's message and " (os error N)"
};

// A value or a StartupFailure.
template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StartupFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& value() const { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const StartupFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, StartupFailure> v_;
};

template <>
class [[nodiscard]] StoreResult<void> {
 public:
  StoreResult() = default;
  StoreResult(StartupFailure failure) : failure_(std::move(failure)) {}
  bool has_value() const noexcept { return !failure_; }
  explicit operator bool() const noexcept { return has_value(); }
  const StartupFailure& failure() const { return *failure_; }

 private:
  std::optional<StartupFailure> failure_;
};

inline StartupFailure startup_not_found(std::string text = "not found") {
  return {StartupFailure::Kind::NotFound, std::move(text)};
}

struct RunValue {
  StartupValueType type = StartupValueType::String;
  // The command when the value is of a text type and its text decodes; none otherwise.
  std::optional<std::string> text;
};

class StartupStore {
 public:
  virtual ~StartupStore() = default;

  // Sets the Run value `name` to the command that starts `command_path` without
  // arguments, creating the Run place when it is missing.
  virtual StoreResult<void> write_run_value(StartupScope scope, std::string_view name,
                                            std::string_view command_path) = 0;
  // Sets the approval value; NotFound when the approval place does not exist
  // (it is never created).
  virtual StoreResult<void> write_approval(StartupScope scope, std::string_view name,
                                           const std::vector<std::uint8_t>& record) = 0;
  // NotFound when the Run place or the value is missing.
  virtual StoreResult<void> delete_run_value(StartupScope scope, std::string_view name) = 0;
  // NotFound when the Run place or the value is missing.
  virtual StoreResult<RunValue> read_run_value(StartupScope scope, std::string_view name) = 0;
  // NotFound when the approval place or the value is missing.
  virtual StoreResult<std::vector<std::uint8_t>> read_approval(StartupScope scope,
                                                               std::string_view name) = 0;
};

// The store of this system: the registry on Windows, XDG autostart entries elsewhere.
std::shared_ptr<StartupStore> system_startup_store();

}  // namespace ovik::platform
