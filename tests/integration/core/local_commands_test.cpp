// The six commands that answer on the main thread without the service.

#include <string>

#include "core_fixture.hpp"

namespace ovik::testing {
namespace {

// Adds nothing to CoreTest, so each test starts with a fresh temporary home, fake service, shell
// and the connected config built from kToken.
class LocalCommands : public CoreTest {};

// All but open_web_app, which is answered when the browser's opener has ended.
TEST_F(LocalCommands, AreAnsweredBeforeTheDispatcherReturns) {
  // Every command gets the same arguments; only set_autostart reads them, so it is switched off,
  // and the others ignore the extra key.
  for (const char* name :
       {"get_envelope", "save_preferences", "set_autostart", "disconnect", "hide_popover"}) {
    SCOPED_TRACE(name);
    auto reply = std::make_shared<TestReply>(shell);
    int answers_on_return = -1;
    // answers_on_return is read inside the same main-thread task that called the dispatcher, so it
    // counts only answers given before handle_invoke returned; the -1 start would show the task
    // never ran.
    shell.main_thread().post_and_wait([&] {
      EXPECT_TRUE(core::handle_invoke(app, name, R"({"enabled":false})", reply));
      answers_on_return = reply->answers();
    });
    EXPECT_EQ(answers_on_return, 1);
    EXPECT_TRUE(reply->ok) << reply->value;
  }
}

TEST_F(LocalCommands, GetEnvelopeBeforeTheFirstRefreshHasNoStateAndNoError) {
  // A JSON array given to a command that takes no arguments is not an error.
  Answer a = invoke("get_envelope", "[1,2]");  // a command without arguments reads none
  ASSERT_TRUE(a.ok);
  // connected is true because the fixture's config holds kToken; state and error are null because
  // nothing has refreshed yet; autostart is false since the temporary home has no entry.
  EXPECT_EQ(
      a.value,
      R"({"settings":{"server_url":")" + service.base_url() +
          R"(","connected":true,"lang":"de","theme":"dark","version":"0.4.0","autostart":false},)"
          R"("state":null,"error":null})");
  EXPECT_TRUE(shell.events().empty());
}

// The config is never reset between rows, so each row's expected values are what remains after all
// earlier rows. Blank or slash-only addresses, upper-case or padded lang and theme, and null all
// keep the previous value. The sixth row trims whitespace and trailing slashes and ignores unknown
// keys. The seventh keeps the sixth row's address and, with theme null, keeps "light".
TEST_F(LocalCommands, SavePreferencesTakesOnlyValidValuesAndAlwaysSaves) {
  const std::string url = service.base_url();
  const struct {
    const char* args;
    std::string server_url, lang, theme;
  } cases[] = {
      {"{}", url, "de", "dark"},
      {R"({"serverUrl":"   "})", url, "de", "dark"},
      {R"({"serverUrl":" /// "})", url, "de", "dark"},
      {R"({"lang":"EN","theme":"Dark"})", url, "de", "dark"},
      {R"({"lang":" en","theme":"light ","serverUrl":null})", url, "de", "dark"},
      {R"({"serverUrl":"\t https://ovik.example/team// ","lang":"en","theme":"light","extra":[]})",
       "https://ovik.example/team", "en", "light"},
      {R"({"lang":"de","theme":null})", "https://ovik.example/team", "de", "light"},
  };
  // Events are never cleared here, so each save adds exactly one event and the count before the
  // answer grows by one per round.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Removing the file before every call lets the read below prove the file is written even when
    // no value changed.
    std::filesystem::remove(home.config_file());
    Answer a = invoke("save_preferences", c.args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(config(), (AppConfig{c.server_url, kToken, c.lang, c.theme}));
    EXPECT_EQ(shell.dark_theme(), c.theme != "light");  // the toolkit's menus follow
    EXPECT_EQ(a.value, R"({"server_url":")" + c.server_url + R"(","connected":true,"lang":")" +
                           c.lang + R"(","theme":")" + c.theme +
                           R"(","version":"0.4.0","autostart":false})");
    // The file on disk matches the serialization of the in-memory config.
    EXPECT_EQ(read_file(home.config_file()), write_app_config(config()));
    ASSERT_EQ(a.events_before.size(), ++round);
    // The latest event begins with {"settings": followed by the answer and a comma, so the answer
    // is embedded as that event's settings.
    EXPECT_EQ(a.events_before.back().payload.rfind(R"({"settings":)" + a.value + ",", 0), 0u);
  }
  // A changed address neither refreshes nor touches the token.
  EXPECT_TRUE(service.requests().empty());
}

// A regular file where the app folder belongs makes the save fail; the new lang still takes effect
// in memory, but no event is sent.
TEST_F(LocalCommands, SavePreferencesWhoseSaveFailsKeepsTheValuesInMemoryOnly) {
  std::ofstream(home.app_folder()) << "kein Ordner";
  Answer a = invoke("save_preferences", R"({"lang":"en"})");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.value.empty());
  EXPECT_EQ(config().lang, "en");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(LocalCommands, SetAutostartWritesTheEntryAndShowsIt) {
  // On, off, then on again covers both directions and re-enabling after removal.
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    Answer a = invoke("set_autostart", on ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_NE(a.value.find(on ? R"("autostart":true})" : R"("autostart":false})"),
              std::string::npos);
    EXPECT_EQ(a.events_before.back().payload, a.value);
    EXPECT_EQ(autostart_is_enabled(app.autostart), on);
  }
}

TEST_F(LocalCommands, SetAutostartFailureNamesTheDirection) {
  // Neither the machine-wide nor the per-user autostart folder can be made.
  std::ofstream(home.etc_xdg() / "autostart") << "x";
  std::ofstream(home.config() / "autostart") << "x";
  Answer on = invoke("set_autostart", R"({"enabled":true})");
  EXPECT_FALSE(on.ok);
  // rfind at position 0 tests for the prefix; the size check below requires a reason after it.
  EXPECT_EQ(on.value.rfind("Autostart konnte nicht aktiviert werden: ", 0), 0u) << on.value;
  EXPECT_GT(on.value.size(), std::string("Autostart konnte nicht aktiviert werden: ").size());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(LocalCommands, DisconnectForgetsTheTokenOnly) {
  // load fills the cache, then clears events and requests, so the counts below start at zero.
  load();
  Answer a = invoke("disconnect");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(
      a.value,
      R"({"settings":{"server_url":")" + service.base_url() +
          R"(","connected":false,"lang":"de","theme":"dark","version":"0.4.0","autostart":false},)"
          R"("state":null,"error":null})");
  ASSERT_EQ(a.events_before.size(), 1u);
  EXPECT_EQ(a.events_before[0].payload, a.value);
  // Only the token becomes nullopt; address, lang and theme are kept.
  EXPECT_EQ(config(), (AppConfig{service.base_url(), std::nullopt, "de", "dark"}));
  EXPECT_NE(read_file(home.config_file()).find("\"token\": null"), std::string::npos);
  EXPECT_EQ(tooltip(), "Ovik Bar · Nicht verbunden");
  EXPECT_TRUE(service.requests().empty());

  // Again with nothing to forget: still saved, cleared and emitted.
  std::filesystem::remove(home.config_file());
  // A second disconnect gives the same answer, writes the removed file again and adds one more
  // event, two in total.
  EXPECT_EQ(invoke("disconnect").value, a.value);
  EXPECT_TRUE(std::filesystem::exists(home.config_file()));
  EXPECT_EQ(shell.events().size(), 2u);
}

// A refresh that read the token before the disconnect and ends after it: the account's
// day does not come back, and that refresh answers what is kept.
TEST_F(LocalCommands, DisconnectIsNotUndoneByARefreshThatBeganBefore) {
  // The next state GET is held, so the refresh has already read the token when wait_arrived
  // returns.
  HeldAnswer held = service.hold_next("GET", "/api/v1/desktop/state");
  auto slow =
      boost::asio::co_spawn(rt.executor(), core::refresh_and_emit(app), boost::asio::use_future);
  ASSERT_TRUE(held.wait_arrived());
  Answer a = invoke("disconnect");
  ASSERT_TRUE(a.ok) << a.value;
  held.release();
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error();
  // The late refresh answers the envelope the disconnect produced, not the fetched day.
  EXPECT_EQ(r->json, a.value);
  EXPECT_FALSE(cached());
  // The only event is the disconnect's; the late refresh emits none.
  EXPECT_EQ(shell.events().size(), 1u);
  // An empty main-thread task runs after any tooltip update already posted to that thread, so the
  // check below sees its result.
  shell.main_thread().post_and_wait([] {});
  EXPECT_EQ(tooltip(), "Ovik Bar · Nicht verbunden");
}

TEST_F(LocalCommands, DisconnectWhoseSaveFailsLeavesStateAndTooltip) {
  load();
  const std::string tip = *tooltip();
  // The folder written by load is replaced with a file so the save fails.
  std::filesystem::remove_all(home.app_folder());
  std::ofstream(home.app_folder()) << "kein Ordner";
  Answer a = invoke("disconnect");
  EXPECT_FALSE(a.ok);
  // The token is dropped in memory despite the failed save, while cache and tooltip stay.
  EXPECT_FALSE(config().token);
  EXPECT_TRUE(cached());
  EXPECT_EQ(tooltip(), tip);
  EXPECT_TRUE(shell.events().empty());
  // The program now counts as not connected.
  EXPECT_EQ(invoke("stop_timer").value, "Nicht verbunden. Bitte melde dich zuerst an.");
}

TEST_F(LocalCommands, OpenWebAppJoinsTheBaseAddressAndThePath) {
  const struct {
    const char* stored;
    const char* args;
    const char* opened;
  } cases[] = {
      {" https://ovik.example/// ", "{}", "https://ovik.example"},
      {"https://ovik.example", R"({"path":null})", "https://ovik.example"},
      {"https://ovik.example", R"({"path":""})", "https://ovik.example"},
      {"https://ovik.example", R"({"path":"/x"})", "https://ovik.example/x"},
      {"https://ovik.example", R"({"path":"x"})", "https://ovik.example/x"},
      {"https://ovik.example", R"({"path":"//x"})", "https://ovik.example//x"},
      {"https://ovik.example", R"({"path":" a b?c=1 "})", "https://ovik.example/ a b?c=1 "},
      {"", R"({"path":"/reports"})", "https://app.ovik.io/reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The config is changed directly under the lock, without a save.
    state->config.with([&](AppConfig& cfg) { cfg.server_url = c.stored; });
    Answer a = invoke("open_web_app", c.args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, "null");
    EXPECT_EQ(shell.opened_urls().back(), c.opened);
  }
  shell.set_open_url_failure("kein Standardprogramm");
  Answer failed = invoke("open_web_app");
  EXPECT_EQ(failed.value, "Browser konnte nicht geöffnet werden: kein Standardprogramm");
  shell.set_open_url_failure(std::nullopt);
  // The opener started, and its browser failed after the command had left the main thread.
  shell.set_open_url_late_failure("xdg-open ended with status 4");
  Answer late = invoke("open_web_app");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, "Browser konnte nicht geöffnet werden: xdg-open ended with status 4");
  shell.set_open_url_late_failure(std::nullopt);

  // With the config lock poisoned, the command opens the fallback address instead of failing.
  poison(state->config);
  EXPECT_TRUE(invoke("open_web_app", R"({"path":"x"})").ok);
  EXPECT_EQ(shell.opened_urls().back(), "https://app.ovik.io/x");
  EXPECT_TRUE(shell.events().empty());
}

// Visible, already hidden, failing and removed window all give an ok null answer.
TEST_F(LocalCommands, HidePopoverAnswersNullWhateverTheWindowDoes) {
  auto window = shell.window();
  window->set_visible(true);
  EXPECT_EQ(invoke("hide_popover").value, "null");
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(invoke("hide_popover").value, "null");  // already hidden
  window->set_failure("kaputt");
  Answer failing = invoke("hide_popover");
  EXPECT_TRUE(failing.ok);
  EXPECT_EQ(failing.value, "null");
  shell.remove_window("main");
  EXPECT_EQ(invoke("hide_popover").value, "null");
  // The window was fetched before its removal, so its log covers all four calls; each ran on the
  // main thread.
  for (bool on_main : window->operations_on_main_thread()) EXPECT_TRUE(on_main);
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace ovik::testing
