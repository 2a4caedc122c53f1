/*
 * Builds the page's command permission table and answers, under the authority's lock, two
 * questions. Decide checks whether a call from a given origin, window and webview may run, going
 * through resolve, which applies deny entries before allow entries. Check_open_url checks whether
 * the opener may open a URL. Command names are keyed as "plugin:NAME|COMMAND", and decide splits
 * plugin names into their two parts for routing.
 */
#include "context/permissions.hpp"

namespace ovik::context {

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PagePermissions page_permissions() {
  struct Plugin {
    const char* name;
    std::vector<const char*> commands;
    int grants;
  };
  const std::vector<Plugin> plugins = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "ovik_shell_version"},
       1},
      // granted by core's default set and again by the event plugin's own
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 2},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       1},
      {"opener", {"open_url", "reveal_item_in_dir"}, 1},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "resolve_external_bin"},
       1},
      {"resources", {"close"}, 1},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
        "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible", "show_menu"},
       1},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       1},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title",
        "hide",
        "set_focus",
        "show"},
       1},
  };
  PagePermissions table;
  // Every command gets copies of this one grant: the local page only, with the label pattern
  // "main".
  const Grant grant{Origin::local_page(), {"main"}, {}, std::nullopt};
  for (const Plugin& plugin : plugins) {
    for (const char* command : plugin.commands) {
      auto& grants = table.allowed[std::string("plugin:") + plugin.name + "|" + command];
      // E.g. "plugin:event|emit" holds two equal grants and "plugin:window|show" one; resolve
      // returns every matching copy.
      grants.assign(static_cast<std::size_t>(plugin.grants), grant);
    }
  }
  table.plugin_scopes["opener"] = Scope{{{"mailto:*", std::nullopt},
                                         {"tel:*", std::nullopt},
                                         {"http://*", std::nullopt},
                                         {"https://*", std::nullopt}},
                                        {}};
  return table;
}

namespace {

bool origin_matches(const Origin& grant, const Origin& call) {
  // A local grant matches only a local call and the reverse; between two remote origins the
  // grant's url is a glob over the caller's url.
  if (grant.local || call.local) return grant.local && call.local;
  return glob_match(grant.url, call.url);
}

// A grant with neither kind of pattern never matches; one matching webview or window pattern is
// enough.
bool labels_match(const Grant& grant, std::string_view window_label,
                  std::string_view webview_label) {
  for (const auto& pattern : grant.webview_patterns) {
    if (glob_match(pattern, webview_label)) return true;
  }
  for (const auto& pattern : grant.window_patterns) {
    if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<Grant>> PermissionAuthority::resolve(std::string_view name,
                                                               std::string_view window_label,
                                                               std::string_view webview_label,
                                                               const Origin& origin) const {
  std::lock_guard guard(lock_);
  // A deny entry whose origin matches refuses the name outright, whatever the labels.
  if (auto denied = table_.denied.find(std::string(name)); denied != table_.denied.end()) {
    for (const Grant& grant : denied->second) {
      if (origin_matches(grant.origin, origin)) return std::nullopt;
    }
  }
  auto allowed = table_.allowed.find(std::string(name));
  if (allowed == table_.allowed.end()) return std::nullopt;
  std::vector<Grant> matching;
  for (const Grant& grant : allowed->second) {
    if (origin_matches(grant.origin, origin) && labels_match(grant, window_label, webview_label)) {
      matching.push_back(grant);
    }
  }
  // None when the name is unknown or no grant fits, so callers can treat it as a plain yes or no.
  if (matching.empty()) return std::nullopt;
  return matching;
}

Result<CallRoute> PermissionAuthority::decide(std::string_view name, std::string_view window_label,
                                              std::string_view webview_label,
                                              const Origin& origin) const {
  constexpr std::string_view kPlugin = "plugin:";
  const bool is_plugin = name.substr(0, kPlugin.size()) == kPlugin;
  // The flag is read in its own scope so the lock is released before resolve takes it again.
  bool flag;
  {
    std::lock_guard guard(lock_);
    flag = table_.app_commands_declared;
  }
  // Only a local, non-plugin call may skip the table, and only while no app commands are declared.
  const bool needs_grant = is_plugin || flag || !origin.local;
  if (needs_grant && !resolve(name, window_label, webview_label, origin)) {
    return fail("Command " + std::string(name) + " not allowed by ACL");
  }
  // A plugin name is split at its first '|' after the prefix, e.g. "plugin:window|show" into
  // "window" and "show".
  if (!is_plugin) return CallRoute{true, {}, std::string(name)};
  std::string_view rest = name.substr(kPlugin.size());
  std::size_t bar = rest.find('|');
  // Every granted key has a "|"; a name without one never passes the check above.
  return CallRoute{
      false, std::string(rest.substr(0, bar)),
      bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1))};
}

Result<void> PermissionAuthority::check_open_url(std::string_view url,
                                                 const std::optional<std::string>& with) const {
  std::lock_guard guard(lock_);
  auto scope = table_.plugin_scopes.find("opener");
  if (scope != table_.plugin_scopes.end()) {
    // An allow entry needs the URL glob to match and its app to equal with exactly; a missing app
    // matches only a missing with.
    auto matches = [&](const ScopeValue& value) {
      return glob_match(value.url, url) && value.app == with;
    };
    bool denied = false;
    // Any matching deny entry blocks the URL before allow entries are looked at; without an opener
    // scope every URL fails.
    for (const auto& value : scope->second.deny) denied = denied || glob_match(value.url, url);
    if (!denied) {
      for (const auto& value : scope->second.allow) {
        if (matches(value)) return {};
      }
    }
  }
  return fail("Not allowed to open url " + std::string(url));
}

}  // namespace ovik::context
