/*
 * Checks the resolved page permission table and the authority built from it. It covers the table's
 * counts and the uniform shape of every grant, and which commands pass for a given window and
 * origin. It also covers how an allowed command is routed to a plugin or to the application, the
 * URL scope for opening links, and the glob matching used for window and URL patterns. The
 * decision tests pass the same name as both the window label and the webview label.
 */
#include <gtest/gtest.h>

#include "context/permissions.hpp"

using namespace ovik::context;

namespace {

// Stands for the app's own page in every test below; remote origins are built inside the tests
// that need them.
const Origin kLocal = Origin::local_page();

TEST(PagePermissions, ResolvedTableShape) {
  const PagePermissions table = page_permissions();
  // 102 command keys hold 106 grants in total, so four keys carry a second grant. The event listen
  // key is one of them, as checked below.
  EXPECT_EQ(table.allowed.size(), 102u);
  std::size_t grants = 0;
  for (const auto& [key, list] : table.allowed) {
    grants += list.size();
    for (const Grant& grant : list) {
      // Every grant is for the local page, the window named exactly main, any webview and no
      // scope, so a request that differs in any of these is refused.
      EXPECT_TRUE(grant.origin.local) << key;
      EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(grant.webview_patterns.empty()) << key;
      EXPECT_FALSE(grant.scope) << key;
    }
  }
  EXPECT_EQ(grants, 106u);
  EXPECT_EQ(table.allowed.at("plugin:event|listen").size(), 2u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  ASSERT_EQ(table.plugin_scopes.size(), 1u);
  const Scope& opener = table.plugin_scopes.at("opener");
  ASSERT_EQ(opener.allow.size(), 4u);
  EXPECT_EQ(opener.allow[0].url, "mailto:*");
  EXPECT_EQ(opener.allow[3].url, "https://*");
  // With no app commands declared, commands without the plugin: prefix are not looked up in the
  // table. The decision cases show such commands passing for the local origin, even unknown ones,
  // and being refused for a remote one.
  EXPECT_FALSE(table.app_commands_declared);
}

struct DecisionCase {
  std::string name;
  std::string window;
  Origin origin;
  bool allowed;
};

TEST(PermissionAuthority, Decisions) {
  PermissionAuthority authority(page_permissions());
  const Origin remote = Origin::remote("https://evil.example/");
  // Window labels match whole and case-sensitively, so other and main2 fail. Plugin and command
  // names are case-sensitive as well, and plugin:event with no bar-separated command is refused.
  const DecisionCase cases[] = {
      {"plugin:event|listen", "main", kLocal, true},
      {"plugin:event|unlisten", "main", kLocal, true},
      {"plugin:window|show", "main", kLocal, true},
      {"plugin:window|hide", "main", kLocal, true},
      {"plugin:window|set_focus", "main", kLocal, true},
      {"plugin:window|internal_toggle_maximize", "main", kLocal, true},
      {"plugin:opener|open_url", "main", kLocal, true},
      {"plugin:window|start_dragging", "main", kLocal, false},
      {"plugin:window|close", "main", kLocal, false},
      {"plugin:window|minimize", "main", kLocal, false},
      {"plugin:opener|open_path", "main", kLocal, false},
      {"plugin:app|exit", "main", kLocal, false},
      {"plugin:global-shortcut|register", "main", kLocal, false},
      {"plugin:global-shortcut|unregister_all", "main", kLocal, false},
      {"plugin:Event|listen", "main", kLocal, false},
      {"plugin:event|Listen", "main", kLocal, false},
      {"plugin:event", "main", kLocal, false},
      {"plugin:event|listen", "other", kLocal, false},
      {"plugin:event|listen", "main2", kLocal, false},
      {"plugin:event|listen", "main", remote, false},
      {"get_envelope", "main", kLocal, true},
      {"start_timer", "main", kLocal, true},
      {"no_such_command", "main", kLocal, true},  // passes; the dispatcher answers not found
      {"get_envelope", "main", remote, false},
  };
  for (const DecisionCase& c : cases) {
    // decide takes the command, the window label, the webview label and the origin. It returns the
    // route on success or an error text on refusal.
    auto route = authority.decide(c.name, c.window, c.window, c.origin);
    EXPECT_EQ(route.has_value(), c.allowed) << c.name << " from " << c.window;
    // Every refusal must carry the same message shape, naming the refused command.
    if (!c.allowed && !route) {
      EXPECT_EQ(route.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(PermissionAuthority, Routes) {
  PermissionAuthority authority(page_permissions());
  auto plugin = authority.decide("plugin:event|listen", "main", "main", kLocal);
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->own);
  EXPECT_EQ(plugin->plugin, "event");
  EXPECT_EQ(plugin->command, "listen");
  auto own = authority.decide("get_envelope", "main", "main", kLocal);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->own);
  EXPECT_EQ(own->command, "get_envelope");
}

TEST(PermissionAuthority, SecondEventGrantChangesNothing) {
  PagePermissions single = page_permissions();
  // Cutting every key down to its first grant must not change any answer, in either window.
  for (auto& [key, grants] : single.allowed) grants.resize(1);
  PermissionAuthority one(std::move(single)), two(page_permissions());
  for (std::string name : {"plugin:event|listen", "plugin:event|emit", "plugin:event|unlisten"}) {
    for (std::string window : {"main", "other"}) {
      EXPECT_EQ(one.decide(name, window, window, kLocal).has_value(),
                two.decide(name, window, window, kLocal).has_value());
    }
  }
}

TEST(PermissionAuthority, OpenerScope) {
  PermissionAuthority authority(page_permissions());
  for (std::string url :
       {"https://app.ovik.io/x", "http://localhost:8080", "mailto:a@b.c", "tel:+49"}) {
    // The second argument names a program to open the URL with; none is given here.
    EXPECT_TRUE(authority.check_open_url(url, std::nullopt)) << url;
  }
  for (std::string url :
       {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://app.ovik.io", "ftp://x", ""}) {
    auto refused = authority.check_open_url(url, std::nullopt);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Not allowed to open url " + url);
  }
  // Naming a program to open with is refused even for a URL the scope allows.
  EXPECT_FALSE(authority.check_open_url("https://app.ovik.io", std::string("firefox")));
}

TEST(Glob, WholeTextMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"m*", "main", true},
      {"*", "", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"http://*", "http://a/b/c", true},
      {"http://*", "https://a", false},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbc", false},
  };
  // The pattern must cover the whole text. A star takes any run of characters, including none. A
  // question mark takes exactly one character. Nothing is case-folded, so m?in fails on min and
  // *a*b fails once a c follows the b.
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
