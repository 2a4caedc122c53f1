#pragma once
// Windows only: the registry's Run and StartupApproved\Run keys under
// HKEY_LOCAL_MACHINE (machine-wide) and HKEY_CURRENT_USER (per-user).

#include "platform/startup_store.hpp"

namespace ovik::platform {

class RegistryStartupStore final : public StartupStore {
 public:
  StoreResult<void> write_run_value(StartupScope scope, std::string_view name,
                                    std::string_view command_path) override;
  StoreResult<void> write_approval(StartupScope scope, std::string_view name,
                                   const std::vector<std::uint8_t>& record) override;
  StoreResult<void> delete_run_value(StartupScope scope, std::string_view name) override;
  StoreResult<RunValue> read_run_value(StartupScope scope, std::string_view name) override;
  StoreResult<std::vector<std::uint8_t>> read_approval(StartupScope scope,
                                                       std::string_view name) override;
};

// The failure for a Windows error code, with its kind.
StartupFailure registry_failure(std::uint32_t win32_code);

}  // namespace ovik::platform
