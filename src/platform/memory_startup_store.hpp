#pragma once
// A startup store in memory, for tests of the logic above the store. It can refuse
// the machine-wide place, hold values of any type and fail on demand.

#include <map>
#include <tuple>

#include "platform/startup_store.hpp"

namespace ovik::platform {

class MemoryStartupStore final : public StartupStore {
 public:
  struct Value {
    StartupValueType type = StartupValueType::String;
    std::optional<std::string> text;  // for the text types; none = undecodable
    std::vector<std::uint8_t> bytes;  // for the other types
  };
  enum class Operation { WriteRun, WriteApproval, DeleteRun, ReadRun, ReadApproval };

  StoreResult<void> write_run_value(StartupScope scope, std::string_view name,
                                    std::string_view command_path) override;
  StoreResult<void> write_approval(StartupScope scope, std::string_view name,
                                   const std::vector<std::uint8_t>& record) override;
  StoreResult<void> delete_run_value(StartupScope scope, std::string_view name) override;
  StoreResult<RunValue> read_run_value(StartupScope scope, std::string_view name) override;
  StoreResult<std::vector<std::uint8_t>> read_approval(StartupScope scope,
                                                       std::string_view name) override;

  // Writes and deletes in the machine-wide place fail with access denied.
  bool refuse_machine_writes = false;
  // Whether each place's approval key exists (the Run keys are created on demand).
  bool machine_approval_key = true;
  bool user_approval_key = true;

  // Makes every later call of this operation in this place fail with the failure.
  void fail(Operation op, StartupScope scope, StartupFailure failure);

  void set_run(StartupScope scope, std::string name, Value value);
  void set_approval(StartupScope scope, std::string name, std::vector<std::uint8_t> record);
  std::optional<Value> run(StartupScope scope, const std::string& name) const;
  std::optional<std::vector<std::uint8_t>> approval(StartupScope scope,
                                                    const std::string& name) const;

 private:
  const StartupFailure* injected(Operation op, StartupScope scope) const;
  bool has_approval_key(StartupScope scope) const;

  std::map<std::pair<StartupScope, std::string>, Value> run_;
  std::map<std::pair<StartupScope, std::string>, std::vector<std::uint8_t>> approval_;
  std::map<std::pair<Operation, StartupScope>, StartupFailure> failures_;
};

}  // namespace ovik::platform
