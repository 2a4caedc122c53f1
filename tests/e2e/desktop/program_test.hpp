#pragma once
// The program in a fresh X session with a tray host: its popover and tray icon found,
// its output checked for toolkit complaints when the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "x_session.hpp"

namespace ovik::e2e {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_NO_FATAL_FAILURE(start_program());
  }
  void TearDown() override;

  // With a session bus of its own unless told not to (the road without a bus).
  void start_session(bool session_bus = true);
  // Starts the program and waits for its popover window and its embedded tray icon.
  void start_program();
  // Waits for the program's popover window and its embedded tray icon (again after the
  // program started anew in its own process).
  void find_program_windows();
  // The session's environment with program_env_ over it.
  std::map<std::string, std::string> program_environment() const;
  // Starts the fake service on a free port, answering `token`; its address in `service_url_`.
  void start_service(const std::string& token);
  // A session and the fake service answering `token`, for a flow of the whole program;
  // the test is skipped where the build has no fake service, core or front end.
  void start_session_with_service(const std::string& token);
  // The session, the fake service and the program connected to it from its start.
  void start_connected(const std::string& token, const std::string& theme = "dark");
  std::string settings_file() const;
  // Settings that connect the program to the fake service from its start, in `theme`
  // (after start_service, before start_program).
  void save_connected_settings(const std::string& theme = "dark") const;
  // A request to the fake service with its token; the body of the answer.
  std::string service_request(const std::string& method, const std::string& path,
                              const std::string& json_body = "") const;
  void xdo(std::vector<std::string> args) const;
  // How often the program (by its user agent) has called this endpoint of the fake service.
  int program_calls(const std::string& method, const std::string& path) const;

  // Failure messages: the windows as the test sees them.
  std::string windows() const { return "window tree:\n" + session_->window_tree(); }
  Geometry icon() const { return session_->geometry(icon_id_); }
  void click_tray(const char* button);
  bool popover_shown() const { return session_->geometry(window_).mapped; }
  Pixels capture_popover() const { return session_->capture(window_); }
  bool popover_focused() const { return session_->focused_window() == window_; }
  void press_shortcut() const { session_->run({"xdotool", "key", "ctrl+shift+t"}); }
  // The popover shown with the keyboard focus and the page drawn in it.
  void wait_until_popover_ready();
  // Hidden if shown, then shown afresh by the shortcut and ready: the page has put the
  // focus into its composer (the main view's).
  void reopen_popover();
  // The main view's composer has the focus: the field's rim in the theme's accent, wider
  // than the selects and buttons of that colour.
  bool composer_focused() const;
  // A mapped menu window of the program with this window type ("POPUP_MENU": the tray
  // menu, whose keyboard grab is taken before it maps; "COMBO": a select's option list).
  std::optional<std::string> menu_window(const std::string& type) const;
  std::optional<std::string> tray_menu() const { return menu_window("POPUP_MENU"); }
  void wait_for_tray_menu();
  // The popover's guard against focus loss right after showing has passed.
  void pass_the_guard() const;

  std::unique_ptr<XSession> session_;
  std::map<std::string, std::string> program_env_;
  // More arguments for the fake service (its day: --projects N).
  std::vector<std::string> service_args_;
  // A command the program is started through, before its path (none: started directly).
  std::vector<std::string> program_wrapper_;
  std::string log_;
  Process program_;
  std::string window_;
  std::string icon_id_;
  Process service_;
  std::string service_url_;
  std::string service_token_;
};

}  // namespace ovik::e2e
