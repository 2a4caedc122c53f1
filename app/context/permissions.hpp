#pragma once
// Which of the shell's own commands the page may call, and the decision for one call.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace ovik::context {

// Where a call or a grant comes from: the program's own page, or a remote URL (pattern).
struct Origin {
  bool local = true;
  std::string url;  // remote only
  static Origin local_page() { return {}; }
  static Origin remote(std::string url) { return {false, std::move(url)}; }
};

struct Grant {
  Origin origin;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<int> scope;
};

// One allowed or denied scope value; the opener's values hold a URL pattern and
// optionally the program to open it with.
struct ScopeValue {
  std::string url;
  std::optional<std::string> app;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct PagePermissions {
  std::map<std::string, std::vector<Grant>> allowed;  // key order
  std::map<std::string, std::vector<Grant>> denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope> plugin_scopes;
  bool app_commands_declared = false;
};

// The table the program is built with: its one grant to the window "main".
PagePermissions page_permissions();

// Whole-text glob: "*" any run (also "/"), "?" one character; case counts.
bool glob_match(std::string_view pattern, std::string_view text);

// Where an allowed call goes.
struct CallRoute {
  bool own = true;      // the program's own command, for the dispatcher
  std::string plugin;   // "event" for "plugin:event|listen"
  std::string command;  // "listen", or the own command's name
};

class PermissionAuthority {
 public:
  explicit PermissionAuthority(PagePermissions table) : table_(std::move(table)) {}

  // The grants that allow the call, or none.
  std::optional<std::vector<Grant>> resolve(std::string_view name, std::string_view window_label,
                                            std::string_view webview_label,
                                            const Origin& origin) const;
  // "Command NAME not allowed by ACL" when refused.
  Result<CallRoute> decide(std::string_view name, std::string_view window_label,
                           std::string_view webview_label, const Origin& origin) const;
  // The opener's own check of a URL; "Not allowed to open url URL" when refused.
  Result<void> check_open_url(std::string_view url, const std::optional<std::string>& with) const;

  const PagePermissions& table() const { return table_; }

 private:
  mutable std::mutex lock_;
  PagePermissions table_;
};

}  // namespace ovik::context
