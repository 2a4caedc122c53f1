/*
 * Fixture steps for the end-to-end tests: an X session is started, the program is launched in it
 * with the session's environment, and its popover and tray icon windows are located by title and
 * class. The fake service is launched, its address is read from its output, and settings that
 * connect to it are written. Tests then query the service through curl and drive input through
 * xdotool. The order matters: start_session before anything that touches session_, then
 * start_service, save_connected_settings, start_program. TearDown stops both processes and fails
 * the test if the program's output has toolkit complaints.
 */
#include "program_test.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace ovik::e2e {

namespace {
// A drawn page holds text and controls; an empty web view holds one or two colours.
constexpr int kDrawnColours = 16;
}  // namespace

void ProgramTest::start_session(bool session_bus) {
  session_ = std::make_unique<XSession>(SessionOptions{.session_bus = session_bus});
  log_ = session_->home() + "/ovik-bar.log";
}

std::map<std::string, std::string> ProgramTest::program_environment() const {
  auto env = session_->environment();
  // Entries in program_env_ replace session variables of the same name.
  for (const auto& [name, value] : program_env_) env[name] = value;
  return env;
}

void ProgramTest::start_program() {
  // Wrapper words come first, then the program's path; with an empty wrapper the program runs
  // directly.
  std::vector<std::string> argv = program_wrapper_;
  argv.push_back(OVIK_BAR_PATH);
  program_ = Process(argv, program_environment(), log_);
  ASSERT_NO_FATAL_FAILURE(find_program_windows());
}

void ProgramTest::find_program_windows() {
  std::optional<std::string> id;
  ASSERT_TRUE(eventually([&] {
    id = session_->find_window("Ovik Bar", "ovik-bar");
    return id.has_value();
  })) << read_file(log_)
      << windows();
  window_ = *id;
  ASSERT_TRUE(eventually([&] {
    id = session_->find_window("Ovik Bar", "ovik-tray");
    // The tray window can exist before the tray host has mapped and sized it, so a window that is
    // only found is not enough.
    if (!id) return false;
    Geometry g = session_->geometry(*id);
    return g.mapped && g.width > 0;
  })) << read_file(log_)
      << windows();
  icon_id_ = *id;
}

void ProgramTest::start_service([[maybe_unused]] const std::string& token) {
#ifdef OVIK_FAKE_SERVICE_PATH
  const std::string out = session_->home() + "/service.out";
  // Port 0 makes the service choose a free port, so the address has to be read back from its
  // output.
  std::vector<std::string> argv{OVIK_FAKE_SERVICE_PATH, "--port", "0", "--token", token};
  argv.insert(argv.end(), service_args_.begin(), service_args_.end());
  service_ = Process(argv, {}, out);
  ASSERT_TRUE(eventually([&] { return read_file(out).find("listening on ") != std::string::npos; }))
      << read_file(out);
  const std::string line = read_file(out);
  service_url_ = line.substr(line.find("http://"));
  service_url_ = service_url_.substr(0, service_url_.find_first_of("\r\n"));
  service_token_ = token;
#else
  FAIL() << "the fake service is not part of this build";
#endif
}

void ProgramTest::start_session_with_service([[maybe_unused]] const std::string& token) {
#ifndef OVIK_FAKE_SERVICE_PATH
  // GTEST_SKIP only returns from this helper, so every caller has to check IsSkipped itself, as
  // start_connected does.
  GTEST_SKIP() << "the fake service, the core or the front end is not part of this build";
#else
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_NO_FATAL_FAILURE(start_service(token));
#endif
}

void ProgramTest::start_connected(const std::string& token, const std::string& theme) {
  ASSERT_NO_FATAL_FAILURE(start_session_with_service(token));
  if (IsSkipped()) return;
  save_connected_settings(theme);
  ASSERT_NO_FATAL_FAILURE(start_program());
}

std::string ProgramTest::settings_file() const {
  return session_->home() + "/config/com.rendamo.bar/config.json";
}

void ProgramTest::save_connected_settings(const std::string& theme) const {
  const auto file = std::filesystem::path(settings_file());
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"server_url":")" << service_url_ << R"(","token":")" << service_token_
                      << R"(","lang":"de","theme":")" << theme << R"("})";
}

std::string ProgramTest::service_request(const std::string& method, const std::string& path,
                                         const std::string& json_body) const {
  // --noproxy "*" sends requests straight to the local service even when the environment sets a
  // proxy.
  std::vector<std::string> argv{
      "curl", "-s",   "--noproxy", "*",
      "-X",   method, "-H",        "Authorization: Bearer " + service_token_};
  // The Content-Type header and the body are added only when there is a body, so a GET goes out
  // without them.
  if (!json_body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", json_body});
  }
  argv.push_back(service_url_ + path);
  return session_->run(argv);
}

int ProgramTest::program_calls(const std::string& method, const std::string& path) const {
  const std::string lines =
      session_->run({"curl", "-s", "--noproxy", "*", service_url_ + "/test/requests"});
  // The user-agent prefix after the path counts only the program's own calls, not the test's curl
  // calls.
  const std::string wanted = method + " " + path + " OvikBar/";
  int count = 0;
  for (auto at = lines.find(wanted); at != std::string::npos; at = lines.find(wanted, at + 1)) {
    // A match counts only at the start of a line, so the same text in the middle of another
    // request line is not counted.
    if (at == 0 || lines[at - 1] == '\n') ++count;
  }
  return count;
}

void ProgramTest::xdo(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  session_->run(args);
}

void ProgramTest::TearDown() {
  if (!session_) return;
  if (HasFailure()) {
    session_->screenshot(output_dir() + "/" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                         "-failed.png");
    std::cerr << windows() << "program output:\n" << read_file(log_) << std::endl;
  }
  // Both processes are stopped before the log is checked and before the session they run in is
  // destroyed.
  program_.stop();
  service_.stop();
  EXPECT_EQ(toolkit_complaints(read_file(log_)), "");
  session_.reset();
}

void ProgramTest::click_tray(const char* button) {
  const Geometry g = icon();
  ASSERT_TRUE(g.mapped) << windows();
  // The click lands at the icon's centre: x 100 with width 24 gives 112.
  session_->run({"xdotool", "mousemove", std::to_string(g.x + g.width / 2),
                 std::to_string(g.y + g.height / 2), "click", button});
}

void ProgramTest::wait_until_popover_ready() {
  ASSERT_TRUE(eventually([&] { return popover_shown(); })) << windows();
  ASSERT_TRUE(eventually([&] { return popover_focused(); }))
      << "focus on " << session_->focused_window().value_or("nothing") << "\n"
      << windows();
  ASSERT_TRUE(eventually([&] { return session_->colours(window_) >= kDrawnColours; }))
      << "the page was not drawn";
}

void ProgramTest::reopen_popover() {
  // The shortcut toggles the popover, so a popover that is already shown is hidden first. Pressing
  // before the guard has passed would not hide it.
  if (popover_shown()) {
    pass_the_guard();
    press_shortcut();
    ASSERT_TRUE(eventually([&] { return !popover_shown(); })) << windows();
  }
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  // The page moves the focus on the show's event, which may come after the first frame:
  // keys sent before it would go elsewhere.
  ASSERT_TRUE(eventually([&] { return composer_focused(); })) << "the composer has no focus";
}

bool ProgramTest::composer_focused() const {
  // Composer rim colours for the dark and light themes. The width bounds of 260 to 1000 pick out
  // the composer's field rather than the narrower selects in the same colour.
  static constexpr Rgb kDarkAccent{0x11, 0x83, 0x7a}, kLightAccent{0x0f, 0x76, 0x6e};
  const Pixels page = capture_popover();
  return page.colours() >= kDrawnColours &&
         (page.has_block(kDarkAccent, 260, 1000, 1) || page.has_block(kLightAccent, 260, 1000, 1));
}

std::optional<std::string> ProgramTest::menu_window(const std::string& type) const {
  // The menu's window bears the program's name, as does the icon's tooltip: the
  // window type tells them apart.
  for (const auto& id : session_->find_windows("ovik-bar", "ovik-bar")) {
    // Unmapped windows with the same name and class are ignored.
    if (session_->geometry(id).mapped &&
        session_->properties(id).find("_NET_WM_WINDOW_TYPE_" + type) != std::string::npos) {
      return id;
    }
  }
  return std::nullopt;
}

void ProgramTest::wait_for_tray_menu() {
  ASSERT_TRUE(eventually([&] { return tray_menu().has_value(); })) << windows();
}

void ProgramTest::pass_the_guard() const {
  // The guard is a time (220 ms from showing, which came before the map was seen):
  // here waiting for a time is waiting for the condition itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace ovik::e2e
