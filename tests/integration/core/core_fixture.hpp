#pragma once
// The core against the fake service on 127.0.0.1, the recording shell and a real
// settings file in a temporary home.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "lib/core/core.hpp"
#include "lib/state/settings.hpp"
#include "recording_shell.hpp"

namespace ovik::testing {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "test-token";

// Home and every XDG folder in a temporary folder; never the real ones.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovik-core-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"home", "config", "etc-xdg", "cache"})
      std::filesystem::create_directories(root_ / sub);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "etc-xdg").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path etc_xdg() const { return root_ / "etc-xdg"; }
  std::filesystem::path app_folder() const { return config() / "com.rendamo.bar"; }
  std::filesystem::path config_file() const { return app_folder() / "config.json"; }

 private:
  std::filesystem::path root_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One call's answer, with what the page had received when it came.
class TestReply final : public shell::Reply {
 public:
  explicit TestReply(RecordingShell& shell) : shell_(shell) {}
  void resolve(std::string json_value) override { settle(true, std::move(json_value)); }
  void reject(std::string message) override { settle(false, std::move(message)); }

  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock hold(mutex_);
    return cv_.wait_for(hold, limit, [&] { return answers_ > 0; });
  }
  int answers() const {
    std::lock_guard hold(mutex_);
    return answers_;
  }
  bool ok = false;
  std::string value;
  std::vector<EmittedEvent> events_before;

 private:
  void settle(bool success, std::string text) {
    auto seen = shell_.events();
    std::lock_guard hold(mutex_);
    if (++answers_ == 1) {
      ok = success;
      value = std::move(text);
      events_before = std::move(seen);
    }
    cv_.notify_all();
  }
  RecordingShell& shell_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int answers_ = 0;
};

struct Answer {
  bool taken = false;
  bool answered = false;
  bool ok = false;
  std::string value;
  std::vector<EmittedEvent> events_before;  // events emitted before the answer
};

// Leaves the lock poisoned the way a failing holder does.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    shell::TrayIconSettings tray;
    tray.id = "ovik-tray";
    tray.tooltip = "Ovik Bar";
    (void)shell.build_tray_icon(std::move(tray));
    app.shell = &shell;
    app.runtime = &rt;
    app.state = state;
    app.http.timeout = 5s;
  }

  static AppConfig connected_config(const std::string& url) {
    return AppConfig{url, kToken, "de", "dark"};
  }

  // Calls the dispatcher on the main thread, as the shell does, and waits for the answer.
  Answer invoke(std::string_view name, std::string_view args = "{}") {
    auto reply = std::make_shared<TestReply>(shell);
    Answer a;
    shell.main_thread().post_and_wait(
        [&] { a.taken = core::handle_invoke(app, name, args, reply); });
    if (!a.taken) {
      EXPECT_EQ(reply->answers(), 0);
      return a;
    }
    a.answered = reply->wait();
    EXPECT_TRUE(a.answered) << name << " was not answered";
    a.ok = reply->ok;
    a.value = reply->value;
    a.events_before = reply->events_before;
    return a;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  std::vector<RecordedRequest> requests(std::string_view method = "",
                                        std::string_view path = "") const {
    std::vector<RecordedRequest> out;
    for (auto& r : service.requests()) {
      if ((method.empty() || r.method == method) && (path.empty() || r.path == path))
        out.push_back(r);
    }
    return out;
  }
  std::size_t state_fetches() const { return requests("GET", "/api/v1/desktop/state").size(); }

  std::optional<DesktopState> cached() {
    return state->current_state.with([](std::optional<DesktopState>& s) { return s; })
        .value_or(std::nullopt);
  }
  std::optional<std::string> last_error() {
    return state->last_error.with([](std::optional<std::string>& e) { return e; })
        .value_or(std::nullopt);
  }
  AppConfig config() {
    return state->config.with([](AppConfig& c) { return c; }).value_or(default_config());
  }
  std::optional<std::string> tooltip() { return shell.tray()->tooltip(); }

  // Loads the service's day into the cache through one refresh.
  void load() {
    auto r = run(core::refresh_and_emit(app));
    ASSERT_TRUE(r) << r.error();
    shell.clear_events();
    service.clear_requests();
  }

  // Declared in the order the parts must be torn down in reverse: the runtime stops
  // its workers before the shell and the service go away.
  TempHome home;
  FakeService service;
  RecordingShell shell;
  std::shared_ptr<SharedAppState> state =
      std::make_shared<SharedAppState>(connected_config(service.base_url()));
  runtime::Runtime rt;
  core::AppHandle app;
};

}  // namespace ovik::testing
