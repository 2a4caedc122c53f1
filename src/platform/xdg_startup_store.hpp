#pragma once
// XDG autostart entries as a startup store: the Run value "<name>" is the file
// "<name>.desktop" in an autostart folder; the desktop marks an entry disabled with
// Hidden=true or X-GNOME-Autostart-enabled=false, which reads as not approved.

#include <filesystem>

#include "platform/startup_store.hpp"

namespace ovik::platform {

class XdgStartupStore final : public StartupStore {
 public:
  // A folder that is none cannot be determined; every use of it fails.
  XdgStartupStore(std::optional<std::filesystem::path> machine_dir,
                  std::optional<std::filesystem::path> user_dir, bool may_write_machine);

  // Machine-wide: the first folder of $XDG_CONFIG_DIRS (default /etc/xdg) joined
  // with "autostart", writable only by root; per-user: $XDG_CONFIG_HOME (else
  // ~/.config) joined with "autostart".
  static std::shared_ptr<XdgStartupStore> from_environment();

  StoreResult<void> write_run_value(StartupScope scope, std::string_view name,
                                    std::string_view command_path) override;
  StoreResult<void> write_approval(StartupScope scope, std::string_view name,
                                   const std::vector<std::uint8_t>& record) override;
  StoreResult<void> delete_run_value(StartupScope scope, std::string_view name) override;
  StoreResult<RunValue> read_run_value(StartupScope scope, std::string_view name) override;
  StoreResult<std::vector<std::uint8_t>> read_approval(StartupScope scope,
                                                       std::string_view name) override;

  const std::optional<std::filesystem::path>& machine_dir() const { return machine_dir_; }
  const std::optional<std::filesystem::path>& user_dir() const { return user_dir_; }

  // The Exec value that starts the program at `path` without arguments.
  static std::string exec_line(std::string_view path);

 private:
  StoreResult<std::filesystem::path> entry_path(StartupScope scope, std::string_view name) const;
  StoreResult<void> check_writable(StartupScope scope) const;

  std::optional<std::filesystem::path> machine_dir_;
  std::optional<std::filesystem::path> user_dir_;
  bool may_write_machine_;
};

}  // namespace ovik::platform
