// The page's browser sign-in: the grant, then store, save, refresh and the window, which
// comes forward also when the sign-in ends with a message (the browser took the focus
// and the popover hid meanwhile).

#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "fake_oauth.hpp"

namespace ovik::testing {
namespace {

class OAuthLogin : public CoreTest {
 protected:
  // The fake grants oauth-token and the service accepts that token; the config is reset to
  // default_config so sign-in starts from no token.
  OAuthLogin() : oauth(install_oauth_routes(service)) {
    oauth.set_access_token("oauth-token");
    service.set_token("oauth-token");
    state->config.with([](AppConfig& c) { c = default_config(); });
    app.oauth_callback_deadline = 20s;
    // The browser follows the authorize page's redirect to the loopback callback.
    shell.on_open_url([this](const std::string& url) { browser.open(url); });
  }

  // The address is placed into the JSON unescaped, so test addresses must not contain quotes.
  Answer login(const std::string& server_url) {
    return invoke("oauth_login", R"({"serverUrl":")" + server_url + R"("})");
  }
  std::vector<std::string> window_ops() { return shell.window()->operations(); }
  // Each bring-forward is a show followed by set_focus; times repeats that pair.
  static std::vector<std::string> shown(int times = 1) {
    std::vector<std::string> ops;
    for (int i = 0; i < times; ++i) ops.insert(ops.end(), {"show", "set_focus"});
    return ops;
  }

  FakeOAuth oauth;
  TestBrowser browser;
};

TEST_F(OAuthLogin, StoresSavesRefreshesAndBringsTheWindowForward) {
  // Surrounding spaces and trailing slashes are dropped before the authorize page is opened on the
  // base address.
  Answer a = login("  " + service.base_url() + "// ");
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(shell.opened_urls().size(), 1u);
  EXPECT_EQ(shell.opened_urls()[0].rfind(service.base_url() + "/oauth/authorize?client_id=", 0),
            0u);
  EXPECT_EQ(config(), (AppConfig{service.base_url(), "oauth-token", "de", "dark"}));
  EXPECT_NE(read_file(home.config_file()).find("\"token\": \"oauth-token\""), std::string::npos);
  // Exactly one state fetch, from the refresh after the save.
  EXPECT_EQ(state_fetches(), 1u);
  ASSERT_EQ(a.events_before.size(), 1u);
  EXPECT_EQ(a.events_before[0].payload, a.value);
  EXPECT_NE(a.value.find(R"("connected":true)"), std::string::npos);
  EXPECT_EQ(tooltip(), "Ovik Bar · Rendamo (Heute 1:30 h)");
  EXPECT_EQ(window_ops(), shown());
  for (bool on_main : shell.window()->operations_on_main_thread()) EXPECT_TRUE(on_main);
  // Coming forward after sign-in does not ask the page to focus its composer.
  EXPECT_TRUE(shell.events_named("ovik:focus-composer").empty());
}

TEST_F(OAuthLogin, FailuresBeforeTheTokenChangeNothingButComeForward) {
  // Each of the four failures here brings the window forward once, hence shown(4) below.
  EXPECT_EQ(login("ftp://127.0.0.1").value, "Server-URL muss mit https:// oder http:// beginnen.");
  EXPECT_EQ(login(" / ").value, "Ungültige Server-URL.");
  shell.set_open_url_failure("kein Browser");
  EXPECT_EQ(login(service.base_url()).value, "Browser konnte nicht geöffnet werden: kein Browser");
  shell.set_open_url_failure(std::nullopt);
  // The browser's starter ends with a failure while the sign-in waits: the wait ends
  // with it, not at its deadline.
  app.oauth_callback_deadline = 10min;
  shell.on_open_url([](const std::string&) {});
  shell.set_open_url_late_failure("xdg-open ended with status 4");
  EXPECT_EQ(login(service.base_url()).value,
            "Browser konnte nicht geöffnet werden: xdg-open ended with status 4");
  EXPECT_EQ(config(), default_config());
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(window_ops(), shown(4));
}

TEST_F(OAuthLogin, APoisonedConfigLockDropsTheToken) {
  // The grant is still exchanged, but storing the token under the poisoned lock fails, so nothing
  // is saved.
  poison(state->config);
  Answer a = login(service.base_url());
  EXPECT_EQ(a.value, "Sperrfehler");
  EXPECT_EQ(oauth.exchanges(), 1);
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(window_ops(), shown());
}

TEST_F(OAuthLogin, AFailedSaveKeepsTheTokenInMemoryWithoutRefreshing) {
  // The save fails; the token stays in memory and no refresh follows.
  std::ofstream(home.app_folder()) << "kein Ordner";
  Answer a = login(service.base_url());
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.value.empty());
  EXPECT_EQ(config().token, "oauth-token");
  EXPECT_EQ(state_fetches(), 0u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(window_ops(), shown());
}

TEST_F(OAuthLogin, AFailedRefreshIsTheAnswerAndTheConnectionStays) {
  // The refresh's 502 message becomes the answer, yet the token is already saved and the one event
  // carries the error.
  service.set_behavior("GET", "/api/v1/desktop/state", {.reply = Reply::message(502, "Gateway")});
  Answer a = login(service.base_url());
  EXPECT_EQ(a.value, "Gateway");
  EXPECT_EQ(config().token, "oauth-token");
  EXPECT_NE(read_file(home.config_file()).find("oauth-token"), std::string::npos);
  ASSERT_EQ(a.events_before.size(), 1u);
  EXPECT_NE(a.events_before[0].payload.find(R"("error":"Gateway"})"), std::string::npos);
  EXPECT_EQ(window_ops(), shown());
}

TEST_F(OAuthLogin, AnEmptyAccessTokenIsStoredAndReadsAsNotConnected) {
  // An empty token is stored, counts as not connected and causes no fetch.
  oauth.set_access_token("");
  Answer a = login(service.base_url());
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(config().token, "");
  EXPECT_EQ(state_fetches(), 0u);
  EXPECT_NE(a.value.find(R"("connected":false,)"), std::string::npos);
  EXPECT_EQ(tooltip(), "Ovik Bar · Nicht verbunden");
  EXPECT_EQ(window_ops(), shown());
}

}  // namespace
}  // namespace ovik::testing
