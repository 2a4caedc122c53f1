// The whole program against the fake service: connect through the page, start a
// timer from the composer, stop it from the tray menu, Escape.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "x_session.hpp"

using namespace ovik::e2e;
using namespace std::chrono_literals;

namespace {

// GET on the fake service at 127.0.0.1; the whole answer, headers included.
std::string http_get(int port, const std::string& path, const std::string& token) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\nConnection: close\r\n\r\n";
    (void)write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

class WithService : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef OVIK_FAKE_SERVICE_PATH
    GTEST_SKIP() << "the fake service, the core or the front end is not part of this build";
#else
    session_ = std::make_unique<XSession>();
    const std::string out = session_->home() + "/service.out";
    service_ = Process({OVIK_FAKE_SERVICE_PATH, "--port", "0", "--token", token_}, {}, out);
    ASSERT_TRUE(
        eventually([&] { return read_file(out).find("listening on ") != std::string::npos; }));
    std::string line = read_file(out);
    url_ = line.substr(line.find("http://"));
    url_ = url_.substr(0, url_.find_first_of("\r\n"));
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    log_ = session_->home() + "/ovik-bar.log";
    program_ = Process({OVIK_BAR_PATH}, session_->environment(), log_);
    ASSERT_TRUE(
        eventually([&] { return session_->find_window("Ovik Bar", "ovik-bar").has_value(); }));
    window_ = *session_->find_window("Ovik Bar", "ovik-bar");
    ASSERT_TRUE(eventually([&] {
      auto id = session_->find_window("Ovik Bar", "ovik-tray");
      if (!id) return false;
      icon_ = session_->geometry(*id);
      return icon_.mapped && icon_.width > 0;
    }));
#endif
  }
  void TearDown() override {
    if (HasFailure() && session_) std::cerr << "program output:\n" << read_file(log_) << std::endl;
    program_.stop();
    service_.stop();
    session_.reset();
  }

  bool shown() {
    return session_->geometry(window_).mapped;
  }
  void xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    session_->run(args);
  }
  // A click at a point of the popover, relative to its top-left corner.
  void click_in_popover(int x, int y) {
    Geometry popover = session_->geometry(window_);
    xdo({"mousemove", std::to_string(popover.x + x), std::to_string(popover.y + y), "click", "1"});
  }
  std::string service_state() {
    return http_get(port_, "/api/v1/desktop/state", token_);
  }

  const std::string token_ = "e2e-token";
  std::unique_ptr<XSession> session_;
  Process service_, program_;
  std::string url_, log_, window_;
  int port_ = 0;
  Geometry icon_;
};

TEST_F(WithService, ConnectWithTokenThenStartAndStopATimer) {
  xdo({"mousemove", std::to_string(icon_.x + icon_.width / 2),
       std::to_string(icon_.y + icon_.height / 2), "click", "1"});
  ASSERT_TRUE(eventually([&] { return shown(); }));
  std::this_thread::sleep_for(800ms);
  session_->screenshot(output_dir() + "/connect-view.png");

  // The connect view: the server field, the token section, the token field, connect.
  click_in_popover(192, 274);
  xdo({"key", "ctrl+a"});
  xdo({"type", url_});
  click_in_popover(132, 398);
  std::this_thread::sleep_for(800ms);
  click_in_popover(192, 454);
  xdo({"type", token_});
  click_in_popover(192, 496);
  const std::string settings = session_->home() + "/config/com.rendamo.bar/config.json";
  ASSERT_TRUE(eventually([&] { return read_file(settings).find(token_) != std::string::npos; }))
      << read_file(settings);
  EXPECT_NE(read_file(settings).find(url_), std::string::npos);
  std::this_thread::sleep_for(800ms);
  session_->screenshot(output_dir() + "/main-view.png");

  // Shown again, the composer has the focus: a timer started from it reaches the service.
  xdo({"key", "ctrl+shift+t"});
  ASSERT_TRUE(eventually([&] { return !shown(); }));
  std::this_thread::sleep_for(300ms);
  xdo({"key", "ctrl+shift+t"});
  ASSERT_TRUE(eventually([&] { return shown(); }));
  std::this_thread::sleep_for(500ms);
  xdo({"type", "Lauf aus dem Test"});
  xdo({"key", "Return"});
  ASSERT_TRUE(eventually([&] {
    return service_state().find("\"description\":\"Lauf aus dem Test\"") != std::string::npos;
  })) << service_state();
  std::this_thread::sleep_for(500ms);
  session_->screenshot(output_dir() + "/running-timer.png");

  // Escape in the page hides the popover.
  xdo({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !shown(); }));

  // The tray menu's second item stops the running timer at the service.
  xdo({"mousemove", std::to_string(icon_.x + icon_.width / 2),
       std::to_string(icon_.y + icon_.height / 2), "click", "3"});
  std::this_thread::sleep_for(500ms);
  xdo({"key", "Down", "Down", "Return"});
  EXPECT_TRUE(eventually([&] {
    return service_state().find("\"running\":null") != std::string::npos;
  })) << service_state();
  EXPECT_FALSE(shown());
}

}  // namespace
