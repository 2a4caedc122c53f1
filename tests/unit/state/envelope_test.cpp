/*
 * Tests how build_envelope combines a SharedAppState and an AutostartEnv into an Envelope of
 * settings view, state and error, and how the serialize functions render it as compact JSON. Each
 * fixture starts from default_config() and an empty in-memory startup store, so autostart depends
 * only on what a test writes there. Several tests poison one Guarded field to show that only that
 * field falls back to defaults or null. require_connection is also checked for how it reads the
 * stored address and token.
 */
#include "lib/state/envelope.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/memory_startup_store.hpp"

namespace ovik {
namespace {

using platform::StartupScope;

// Takes the lock and throws while holding it, which poisons g. The catch swallows the exception so
// only the poisoned state remains. A failing ASSERT here returns from this helper only, not from
// the calling test.
template <class T>
void poison(Guarded<T>& g) {
  try {
    auto held = g.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(g.is_poisoned());
}

DesktopState small_state() {
  DesktopState s;
  s.server_time = "2026-12-13T08:00:00Z";
  s.user = {1, "Ana", "ana@example.com", "Europe/Berlin"};
  s.workspace = {5, "B\u00fcro"};
  s.today_total_seconds = 3725;
  return s;
}

// Expected JSON of small_state(): keys come in a fixed order, the non-ASCII character is spliced
// in as raw UTF-8 outside the raw strings, and unset fields appear as empty arrays, false or null.
const std::string kSmallStateJson =
    R"({"server_time":"2026-12-13T08:00:00Z","user":{"id":1,"name":"Ana","email":"ana@example.com",)"
    R"("timezone":"Europe/Berlin"},"workspace":{"id":5,"name":"B)"
    "\u00fc"
    R"(ro"},"workspaces":[],)"
    R"("can_create_projects":false,"clients":[],"running":null,"today_total_seconds":3725,)"
    R"("today_entries":[],"pending_signals":[],"projects":[]})";

const std::string kDefaultSettingsJson =
    R"({"server_url":"https://app.ovik.io","connected":false,"lang":"de","theme":"dark","version":"0.4.0","autostart":false})";

struct EnvelopeTest : ::testing::Test {
  std::shared_ptr<platform::MemoryStartupStore> store =
      std::make_shared<platform::MemoryStartupStore>();
  // The lambda supplies the executable path, which is the same path that
  // AutostartIsReadForEveryEnvelope writes as the run value.
  AutostartEnv autostart{store, [] { return Result<std::string>("/usr/bin/ovik-bar"); }};
  SharedAppState state{default_config()};
};

TEST_F(EnvelopeTest, BeforeTheFirstRefreshStateAndErrorAreNull) {
  EXPECT_EQ(serialize_envelope(build_envelope(state, autostart)),
            R"({"settings":)" + kDefaultSettingsJson + R"(,"state":null,"error":null})");
}

TEST_F(EnvelopeTest, StateAndErrorTogetherAfterAFailedRefresh) {
  **state.current_state.lock() = small_state();
  **state.last_error.lock() = "Fehler: \"x\"\n\u00e4\x01";
  EXPECT_EQ(serialize_envelope(build_envelope(state, autostart)),
            R"({"settings":)" + kDefaultSettingsJson + R"(,"state":)" + kSmallStateJson +
                R"(,"error":"Fehler: \"x\"\n)"
                "\u00e4"
                R"(\u0001"})");
}

// Editing the shared state after build_envelope leaves the envelope unchanged, and edits to a
// clone_desktop_state copy never reach the original.
TEST_F(EnvelopeTest, TheEnvelopeHoldsItsOwnCopyOfTheState) {
  **state.current_state.lock() = small_state();
  Envelope e = build_envelope(state, autostart);
  (**state.current_state.lock())->workspace.name = "changed";
  EXPECT_EQ(e.state->workspace.name, "B\u00fcro");
  DesktopState original = small_state();
  DesktopState copy = clone_desktop_state(original);
  copy.user.name = "other";
  EXPECT_EQ(original, small_state());
}

// An absent, empty or whitespace-only token (including an ideographic space) gives connected
// false. Any other token gives true, even with spaces around it. The token text never appears in
// the output.
TEST_F(EnvelopeTest, SettingsViewNeverCarriesTheToken) {
  struct Case {
    std::optional<std::string> token;
    bool connected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {" \t\u3000", false},
                                         {"s3cr3t-token", true},
                                         {"  s3cr3t-token  ", true}}) {
    (*state.config.lock())->token = c.token;
    std::string text = serialize_envelope(build_envelope(state, autostart));
    EXPECT_EQ(build_envelope(state, autostart).settings.connected, c.connected);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    // The empty token is skipped because find of an empty string always matches at position 0.
    if (c.token && !c.token->empty()) {
      EXPECT_EQ(text.find(*c.token), std::string::npos);
    }
  }
}

// An empty server_url is shown as empty rather than replaced by the default.
TEST_F(EnvelopeTest, SettingsAreShownAsStored) {
  **state.config.lock() = AppConfig{"", "t", "fr", "light"};
  EXPECT_EQ(
      serialize_settings_view(build_envelope(state, autostart).settings),
      R"({"server_url":"","connected":true,"lang":"fr","theme":"light","version":"0.4.0","autostart":false})");
}

// Autostart is queried anew on each build: no entry gives false, and a run value gives true.
// Setting an approval record for that entry turns it back to false.
TEST_F(EnvelopeTest, AutostartIsReadForEveryEnvelope) {
  EXPECT_FALSE(build_envelope(state, autostart).settings.autostart);
  ASSERT_TRUE(store->write_run_value(StartupScope::User, "Ovik Bar", "/usr/bin/ovik-bar"));
  EXPECT_TRUE(build_envelope(state, autostart).settings.autostart);
  store->set_approval(StartupScope::User, "Ovik Bar", {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(build_envelope(state, autostart).settings.autostart);
}

// With the config lock poisoned, the view shows default_config() values, yet autostart still comes
// from the store and reads true.
TEST_F(EnvelopeTest, PoisonedConfigShowsTheDefaultsWithTheRealAutostart) {
  **state.config.lock() = AppConfig{"https://mine.example", "t", "en", "light"};
  ASSERT_TRUE(store->write_run_value(StartupScope::User, "Ovik Bar", "/usr/bin/ovik-bar"));
  poison(state.config);
  EXPECT_EQ(
      serialize_settings_view(build_envelope(state, autostart).settings),
      R"({"server_url":"https://app.ovik.io","connected":false,"lang":"de","theme":"dark","version":"0.4.0","autostart":true})");
}

TEST_F(EnvelopeTest, PoisonedStateOrErrorReadsAsNull) {
  **state.current_state.lock() = small_state();
  **state.last_error.lock() = "Fehler";
  poison(state.current_state);
  Envelope e = build_envelope(state, autostart);
  EXPECT_FALSE(e.state);
  EXPECT_EQ(e.error, "Fehler");
  poison(state.last_error);
  EXPECT_FALSE(build_envelope(state, autostart).error);
  // Writers skip their write: the lock refuses them.
  EXPECT_FALSE(state.last_error.lock());
}

// Ids are written as plain JSON integers across the whole int64 range, both extremes included.
TEST(SerializeProjectAnswer, IdsArePlainIntegers) {
  Envelope e;
  e.settings = build_settings_view(default_config(), true);
  const std::string envelope = serialize_envelope(e);
  struct Case {
    std::int64_t id;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {-42, "-42"},
                                         {INT64_MAX, "9223372036854775807"},
                                         {INT64_MIN, "-9223372036854775808"}})
    EXPECT_EQ(serialize_project_answer({e, c.id}),
              R"({"envelope":)" + envelope + R"(,"project_id":)" + c.text + "}");
}

// The address is trimmed and loses its trailing slashes, and an empty one becomes the default. The
// token is passed on untrimmed. A missing, empty or whitespace-only token (here including a
// no-break space) gives the fixed not-connected message.
TEST(RequireConnection, TakesTheAddressAndTheTokenAsStored) {
  struct Case {
    AppConfig config;
    std::optional<std::string> base, token, error;
  };
  const std::string not_connected = "Nicht verbunden. Bitte melde dich zuerst an.";
  for (const Case& c : std::vector<Case>{
           {{"https://a.example/ ", "tok", "de", "dark"}, "https://a.example", "tok", std::nullopt},
           {{"", "  tok  ", "de", "dark"}, "https://app.ovik.io", "  tok  ", std::nullopt},
           {{"https://a.example", std::nullopt, "de", "dark"},
            std::nullopt,
            std::nullopt,
            not_connected},
           {{"https://a.example", "", "de", "dark"}, std::nullopt, std::nullopt, not_connected},
           {{"https://a.example", " \u00a0\t", "de", "dark"},
            std::nullopt,
            std::nullopt,
            not_connected},
       }) {
    SharedAppState state(c.config);
    auto conn = require_connection(state);
    if (c.error) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), *c.error);
    } else {
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_EQ(conn->server_base_url, *c.base);
      EXPECT_EQ(conn->token, *c.token);
    }
  }
}

// A poisoned config gives its own lock-error message, not the not-connected one.
TEST(RequireConnection, PoisonedConfigIsALockFailure) {
  SharedAppState state(AppConfig{"https://a.example", "tok", "de", "dark"});
  poison(state.config);
  auto conn = require_connection(state);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Sperrfehler");
}

}  // namespace
}  // namespace ovik
