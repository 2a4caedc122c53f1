// The refresh, the tooltip and the three background tasks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>

#include "core_fixture.hpp"

namespace ovik::testing {
namespace {

class Refresh : public CoreTest {
 protected:
  // One journal of the shell's events and tooltip changes in the order they happened:
  // 'E' for an "ovik:state" event, 'T' for a tooltip change.
  std::string journal() {
    std::vector<std::pair<std::uint64_t, char>> items;
    for (auto& e : shell.events_named("ovik:state")) items.emplace_back(e.seq, 'E');
    for (auto& t : shell.tray()->changes()) items.emplace_back(t.seq, 'T');
    std::sort(items.begin(), items.end());
    std::string out;
    for (auto& [seq, kind] : items) out += kind;
    return out;
  }
  // An envelope in short: its workspace ("-": no state), then any failure text.
  static std::string shown(const std::string& payload) {
    auto envelope = boost::json::parse(payload).as_object();
    std::string out = envelope["state"].is_null()
                          ? "-"
                          : std::string(envelope["state"].at("workspace").at("name").as_string());
    if (!envelope["error"].is_null()) out += " " + std::string(envelope["error"].as_string());
    return out;
  }
  void serve_day_of(const char* workspace) {
    auto day = sample_desktop_state();
    day.as_object()["workspace"].as_object()["name"] = workspace;
    service.set_state(day);
  }
};

// An address on 127.0.0.1 where nothing listens.
std::string refusing_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST_F(Refresh, StoresTheFetchedStateUpdatesTheTooltipAndEmitsWhatItAnswers) {
  state->last_error.with([](std::optional<std::string>& e) { e = "alt"; });
  auto r = run(core::refresh_and_emit(app));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(state_fetches(), 1u);
  EXPECT_EQ(requests()[0].header("Authorization"), "Bearer test-token");
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->workspace.name, "Rendamo");
  EXPECT_FALSE(last_error());
  EXPECT_EQ(tooltip(), "Ovik Bar · Rendamo (Heute 1:30 h)");
  EXPECT_TRUE(shell.tray()->changes().back().on_main_thread);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload, r->json);
  EXPECT_EQ(r->json, serialize_envelope(r->envelope));
  EXPECT_EQ(journal(), "TE");
}

TEST_F(Refresh, ABlankTokenEmptiesTheCacheWithoutAsking) {
  load();
  state->last_error.with([](std::optional<std::string>& e) { e = "alt"; });
  for (std::optional<std::string> token :
       {std::optional<std::string>(" \n\u2003"), std::optional<std::string>()}) {
    state->config.with([&](AppConfig& c) { c.token = token; });
    auto r = run(core::refresh_and_emit(app));
    ASSERT_TRUE(r);
    EXPECT_FALSE(cached());
    EXPECT_FALSE(last_error());
    EXPECT_EQ(tooltip(), "Ovik Bar · Nicht verbunden");
    EXPECT_NE(r->json.find(R"("connected":false,)"), std::string::npos);
    EXPECT_NE(r->json.find(R"("state":null,"error":null})"), std::string::npos);
    EXPECT_EQ(shell.events().back().payload, r->json);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Refresh, AFailedFetchKeepsTheOldStateAndTooltipAndEmitsTheFailure) {
  load();
  const auto before = cached();
  const std::string tip = *tooltip();
  service.set_behavior("GET", "/api/v1/desktop/state",
                       {.reply = Reply::message(500, "Datenbank \"weg\"\nbitte warten")});
  auto r = run(core::refresh_and_emit(app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datenbank \"weg\"\nbitte warten");
  EXPECT_EQ(cached(), before);
  EXPECT_EQ(last_error(), r.error());
  EXPECT_EQ(tooltip(), tip);
  ASSERT_EQ(shell.events().size(), 1u);
  const std::string payload = shell.events()[0].payload;
  EXPECT_NE(payload.find(R"("state":{"server_time")"), std::string::npos);
  EXPECT_EQ(payload.substr(payload.size() - 42), R"("error":"Datenbank \"weg\"\nbitte warten"})");

  // The next good fetch clears the failure.
  service.clear_behaviors();
  ASSERT_TRUE(run(core::refresh_and_emit(app)));
  EXPECT_FALSE(last_error());
}

TEST_F(Refresh, AStartWhileTheServiceIsUnreachableKeepsTheFirstTooltip) {
  state->config.with([](AppConfig& c) { c.server_url = refusing_address(); });
  auto r = run(core::refresh_and_emit(app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Verbindung zu http://127.0.0.1:", 0), 0u) << r.error();
  EXPECT_EQ(tooltip(), "Ovik Bar");
  EXPECT_TRUE(shell.tray()->changes().empty());
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_NE(shell.events()[0].payload.find(R"("state":null,"error":"Verbindung zu )"),
            std::string::npos);
}

struct Overlap {
  const char* name;
  bool earlier_fails;
  bool later_fails;
  bool earlier_ends_last;
  const char* shown;     // the events in order: the workspace ("-": no state), then any failure
  const char* kept;      // the cached workspace ("-": none), which the tooltip names too
  const char* error;     // the failure text kept ("": none)
  bool earlier_answers;  // else it fails with its own message
  friend void PrintTo(const Overlap& c, std::ostream* os) { *os << c.name; }
};

class Overlapping : public Refresh, public ::testing::WithParamInterface<Overlap> {
 protected:
  struct Started {
    HeldAnswer held;
    std::future<Result<core::EmittedEnvelope>> done;
  };
  // A refresh whose fetch is held at the service, which answers it `workspace`'s day or
  // a failure.
  Started start(const char* workspace, bool fails) {
    serve_day_of(workspace);
    service.clear_behaviors();
    if (fails) service.set_behavior("GET", kState, {.reply = Reply::message(500, "weg")});
    HeldAnswer held = service.hold_next("GET", kState);
    auto done =
        boost::asio::co_spawn(rt.executor(), core::refresh_and_emit(app), boost::asio::use_future);
    EXPECT_TRUE(held.wait_arrived());
    return {held, std::move(done)};
  }
  // Lets it end; an answer is what the page was last sent when it came.
  Result<core::EmittedEnvelope> end(Started& s) {
    s.held.release();
    auto r = s.done.get();
    if (r) {
      auto events = shell.events();
      EXPECT_FALSE(events.empty());
      if (!events.empty()) {
        EXPECT_EQ(r->json, events.back().payload);
      }
    }
    return r;
  }
  static constexpr const char* kState = "/api/v1/desktop/state";
};

// Two refreshes overlap, the earlier one fetching the day of "Früher", the later one that
// of "Später". The later-started one decides what is kept and shown, whichever ends last;
// an earlier one that ends after it stores and emits nothing and answers what is kept.
TEST_P(Overlapping, TheLaterStartedRefreshDecides) {
  const Overlap& c = GetParam();
  Started earlier = start("Früher", c.earlier_fails);
  Started later = start("Später", c.later_fails);
  Result<core::EmittedEnvelope> earlier_result = fail("");
  if (c.earlier_ends_last) {
    (void)end(later);
    earlier_result = end(earlier);
  } else {
    earlier_result = end(earlier);
    (void)end(later);
  }
  EXPECT_EQ(bool(earlier_result), c.earlier_answers);

  std::string events;
  for (auto& e : shell.events_named("ovik:state")) {
    events += (events.empty() ? "" : " | ") + shown(e.payload);
  }
  EXPECT_EQ(events, c.shown);
  EXPECT_EQ(cached() ? cached()->workspace.name : "-", c.kept);
  EXPECT_EQ(last_error().value_or(""), c.error);
  shell.main_thread().post_and_wait([] {});
  EXPECT_EQ(tooltip(), std::string(c.kept) == "-"
                           ? "Ovik Bar"
                           : "Ovik Bar · " + std::string(c.kept) + " (Heute 1:30 h)");
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, Overlapping,
    ::testing::Values(
        Overlap{"EarlierEndsLast", false, false, true, "Später", "Später", "", true},
        Overlap{"EarlierFailsLast", true, false, true, "Später", "Später", "", true},
        Overlap{"EarlierEndsLastAfterALaterFailure", false, true, true, "- weg", "-", "weg", true},
        // Ending in the order they began, each is stored and shown in turn.
        Overlap{"InOrder", false, false, false, "Früher | Später", "Später", "", true},
        Overlap{"InOrderTheLaterFails", false, true, false, "Früher | Früher weg", "Früher", "weg",
                true},
        Overlap{"InOrderTheEarlierFails", true, false, false, "- weg | Später", "Später", "",
                false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The recording shell, whose first emission after arm() waits until release(): an
// event held up on its way, as a busy worker may hold one between building and sending.
class PausingShell final : public shell::Shell {
 public:
  explicit PausingShell(RecordingShell& inner) : inner_(inner) {}
  Result<void> emit(std::string_view event, std::string_view payload) override {
    {
      std::unique_lock hold(mutex_);
      if (armed_) {
        armed_ = false;
        paused_ = true;
        changed_.notify_all();
        changed_.wait(hold, [&] { return released_; });
      }
    }
    return inner_.emit(event, payload);
  }
  void arm() {
    std::lock_guard hold(mutex_);
    armed_ = true;
  }
  bool wait_paused() {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, 20s, [&] { return paused_; });
  }
  void release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    return inner_.get_window(label);
  }
  Result<shell::Image> image_from_png(const std::vector<std::uint8_t>& png) override {
    return inner_.image_from_png(png);
  }
  Result<void> build_tray_icon(shell::TrayIconSettings settings) override {
    return inner_.build_tray_icon(std::move(settings));
  }
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view id) override {
    return inner_.tray_by_id(id);
  }
  Result<void> register_global_shortcut(const shell::Shortcut& shortcut) override {
    return inner_.register_global_shortcut(shortcut);
  }
  using shell::Shell::open_url;
  Result<void> open_url(std::string_view url, shell::OpenOutcome outcome) override {
    return inner_.open_url(url, std::move(outcome));
  }
  void exit(int status) override { inner_.exit(status); }
  runtime::MainThread& main_thread() override { return inner_.main_thread(); }

 private:
  RecordingShell& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool paused_ = false;
  bool released_ = false;
};

// A refresh's event is held up after it was built, while a later refresh stores and
// sends its own: the page is still sent the later state last, and the held refresh
// answers that.
TEST_F(Refresh, AnEventHeldUpPastANewerOneIsFollowedByTheNewest) {
  PausingShell pausing(shell);
  core::AppHandle held_up = app;
  held_up.shell = &pausing;
  serve_day_of("Früher");
  pausing.arm();
  auto earlier = boost::asio::co_spawn(rt.executor(), core::refresh_and_emit(held_up),
                                       boost::asio::use_future);
  ASSERT_TRUE(pausing.wait_paused());
  serve_day_of("Später");
  ASSERT_TRUE(run(core::refresh_and_emit(held_up)));
  pausing.release();
  auto r = earlier.get();
  ASSERT_TRUE(r) << r.error();
  auto events = shell.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(shown(events.back().payload), "Später");
  EXPECT_EQ(r->json, events.back().payload);
}

TEST_F(Refresh, APoisonedConfigLockChangesAndEmitsNothing) {
  load();
  const auto before = cached();
  const auto tips = shell.tray()->changes().size();
  poison(state->config);
  auto r = run(core::refresh_and_emit(app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Interner Sperrfehler");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(shell.tray()->changes().size(), tips);
  EXPECT_EQ(cached(), before);
}

TEST_F(Refresh, APoisonedCacheStillMovesTheTooltipAndTheFailureText) {
  poison(state->current_state);
  state->last_error.with([](std::optional<std::string>& e) { e = "alt"; });
  auto r = run(core::refresh_and_emit(app));
  ASSERT_TRUE(r);
  EXPECT_NE(r->json.find(R"("state":null,"error":null})"), std::string::npos);
  EXPECT_EQ(tooltip(), "Ovik Bar · Rendamo (Heute 1:30 h)");

  poison(state->last_error);
  service.set_behavior("GET", "/api/v1/desktop/state", {.reply = Reply::message(500, "weg")});
  auto failed = run(core::refresh_and_emit(app));
  EXPECT_EQ(failed.error(), "weg");
  EXPECT_NE(shell.events().back().payload.find(R"("state":null,"error":null})"), std::string::npos);
}

TEST_F(Refresh, TooltipIsSetOnTheMainThreadAndOnlyWhenTheTrayExists) {
  load();
  DesktopState s = *cached();
  s.workspace.name = "Büro";
  s.today_total_seconds = 90'061;
  rt.block_on([](core::AppHandle a, DesktopState st) -> runtime::Task<void> {
    core::update_tray_tooltip(a, &st);
    co_return;
  }(app, s));
  // Handed over, not waited for: set once the main thread gets to it.
  shell.main_thread().post_and_wait([] {});
  auto changes = shell.tray()->changes();
  EXPECT_EQ(changes.back().text, "Ovik Bar · Büro (Heute 25:01 h)");
  EXPECT_TRUE(changes.back().on_main_thread);

  RecordingShell bare;  // no tray icon yet
  core::AppHandle other = app;
  other.shell = &bare;
  core::update_tray_tooltip(other, &s);
  core::update_tray_tooltip(other, nullptr);
  EXPECT_EQ(bare.tray(), nullptr);
  EXPECT_EQ(shell.tray()->changes().size(), changes.size());
}

TEST_F(Refresh, PopoverTaskRefreshesOnce) {
  core::spawn_popover_refresh(app);
  ASSERT_TRUE(shell.wait_for_events(1));
  EXPECT_EQ(state_fetches(), 1u);
  EXPECT_TRUE(cached());
}

TEST_F(Refresh, TrayStopWithoutTokenDoesNothingAtAll) {
  state->config.with([](AppConfig& c) { c.token = "   "; });
  rt.block_on(core::tray_stop_timer_task(app));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.tray()->changes().empty());
}

TEST_F(Refresh, TrayStopRefreshesWhateverTheStopGave) {
  // Nothing runs: the service refuses the stop, and the page still hears of the state.
  rt.block_on(core::tray_stop_timer_task(app));
  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v1/time-entries/stop");
  EXPECT_EQ(sent[1].path, "/api/v1/desktop/state");
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_NE(shell.events()[0].payload.find(R"("error":null})"), std::string::npos);

  ASSERT_TRUE(invoke("start_timer", R"({"projectId":101,"description":"","tags":[]})").ok);
  ASSERT_TRUE(cached()->running);
  service.clear_requests();
  core::spawn_tray_stop_timer(app);
  ASSERT_TRUE(shell.wait_for_events(3));
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_FALSE(cached()->running);
  EXPECT_EQ(tooltip(), "Ovik Bar · Rendamo (Heute 1:30 h)");
}

// A running timer whose start cannot be read: the tooltip shows its fixed duration
// whatever the clock says.
boost::json::value day_with_a_fixed_timer() {
  auto day = sample_desktop_state();
  auto& o = day.as_object();
  boost::json::object running = o["today_entries"].as_array()[0].as_object();
  running["started_at"] = "unbekannt";
  running["duration_seconds"] = 600;
  running["is_running"] = true;
  o["running"] = running;
  return day;
}

// Between two refreshes of the loop lie fifteen ticks. Each refresh sets the tooltip;
// a tick sets it only when its text differs from the one shown, so an unchanged
// running timer leaves the main thread alone between refreshes.
TEST_F(Refresh, LoopRefreshesAtOnceThenOnEveryFifteenthTick) {
  app.sync_period = 3ms;
  service.set_state(day_with_a_fixed_timer());
  core::spawn_background_sync_loop(app);
  ASSERT_TRUE(shell.wait_for_events(4));
  rt.shutdown();
  EXPECT_EQ(journal().substr(0, 8), "TETETETE");
  // Each fetch emits once; on a loaded machine a next fetch may have reached the service
  // before the shutdown cut it off.
  const auto fetches = state_fetches();
  EXPECT_GE(fetches, shell.events().size());
  EXPECT_LE(fetches, shell.events().size() + 1);
  EXPECT_EQ(tooltip(), "Ovik Bar · ● 0:10 · Website-Relaunch");
}

TEST_F(Refresh, LoopSetsAChangedTooltipAtTheNextTick) {
  app.sync_period = 3ms;
  service.set_state(day_with_a_fixed_timer());
  load();
  // Failed refreshes leave the cache and the tooltip alone: only a tick can set it.
  service.set_behavior("GET", "/api/v1/desktop/state", {.reply = Reply::message(500, "weg")});
  state->current_state.with([](std::optional<DesktopState>& s) {
    s->running->duration_seconds = 7200;
    s->running->project_name = "Buchhaltung";
  });
  core::spawn_background_sync_loop(app);
  ASSERT_TRUE(shell.wait_for_events(3));
  rt.shutdown();
  EXPECT_EQ(journal().substr(0, 5), "TETEE");
  EXPECT_EQ(tooltip(), "Ovik Bar · ● 2:00 · Buchhaltung");
}

TEST_F(Refresh, LoopLeavesTheTooltipAloneWithoutARunningTimer) {
  app.sync_period = 3ms;
  core::spawn_background_sync_loop(app);
  ASSERT_TRUE(shell.wait_for_events(3));
  rt.shutdown();
  EXPECT_EQ(journal().substr(0, 6), "TETETE");
}

TEST_F(Refresh, LoopRefreshesBackToBackWhenEachRunsIntoItsTimeOut) {
  // Each fetch takes fifteen periods: the ticks it holds back arrive in a burst and the
  // next refresh starts at once, not fifteen periods later.
  app.sync_period = 100ms;
  app.http.timeout = 1500ms;
  service.set_behavior("GET", "/api/v1/desktop/state", {.mode = Misbehave::NoAnswer});
  core::spawn_background_sync_loop(app);
  ASSERT_TRUE(shell.wait_for_events(4));
  rt.shutdown();
  auto events = shell.events();
  for (std::size_t i = 2; i < 4; ++i) {
    const auto gap = events[i].at - events[i - 1].at;
    // Waiting for the grid would make the gap two time-outs long (3 s); the margin is
    // wide so that a loaded machine cannot blur the two.
    EXPECT_GE(gap, 1490ms);
    EXPECT_LT(gap, 2600ms) << "refresh " << i << " waited for the grid";
  }
}

TEST_F(Refresh, LoopStaysOnTheGridWhenFetchesFailAtOnce) {
  app.sync_period = 40ms;
  state->config.with([](AppConfig& c) { c.server_url = refusing_address(); });
  core::spawn_background_sync_loop(app);
  ASSERT_TRUE(shell.wait_for_events(4));
  rt.shutdown();
  auto events = shell.events();
  // The ticker starts after the first refresh; refresh k is due 15k - 1 periods later.
  for (std::size_t k = 1; k < 4; ++k) {
    const auto since = events[k].at - events[0].at;
    EXPECT_GE(since, (15 * k - 1) * 40ms);
    EXPECT_LT(since, (15 * k - 1) * 40ms + 500ms);
  }
}

}  // namespace
}  // namespace ovik::testing
