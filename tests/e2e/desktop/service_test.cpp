// The whole program against the fake service: connect through the page, start a
// timer from the composer, stop it from the tray menu, Escape.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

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

class WithService : public ProgramTest {
 protected:
  void SetUp() override {
#ifndef OVIK_FAKE_SERVICE_PATH
    GTEST_SKIP() << "the fake service, the core or the front end is not part of this build";
#else
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_NO_FATAL_FAILURE(start_service(token_));
    url_ = service_url_;
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    ASSERT_NO_FATAL_FAILURE(start_program());
#endif
  }
  void xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    session_->run(args);
  }
  std::string service_state() {
    return http_get(port_, "/api/v1/desktop/state", token_);
  }

  const std::string token_ = "e2e-token";
  std::string url_;
  int port_ = 0;
};

TEST_F(WithService, ConnectWithTokenThenStartAndStopATimer) {
  ASSERT_NO_FATAL_FAILURE(click_tray("1"));
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  session_->screenshot(output_dir() + "/connect-view.png");

  // The connect view by keyboard, in the page's order: the server field, its two preset
  // addresses, the browser sign-in, the token section and in it the token field and its
  // button. Keys reach the page in the order typed; a click may overtake typed keys.
  // Few and quick calls: until the page keeps typed input across a state update, one
  // arriving in between undoes the form ("type" takes all its arguments as text).
  xdo({"key", "Tab", "ctrl+a", "type", "--delay", "1", url_});
  xdo({"key", "Tab", "Tab", "Tab", "Tab", "space", "Tab", "type", "--delay", "1", token_});
  xdo({"key", "Tab", "space"});
  const std::string settings = session_->home() + "/config/com.rendamo.bar/config.json";
  ASSERT_TRUE(eventually([&] { return read_file(settings).find(token_) != std::string::npos; }))
      << read_file(settings);
  EXPECT_NE(read_file(settings).find(url_), std::string::npos);
  session_->screenshot(output_dir() + "/main-view.png");

  // Shown again, the composer has the focus: a timer started from it reaches the service.
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  xdo({"type", "Lauf aus dem Test"});
  xdo({"key", "Return"});
  ASSERT_TRUE(eventually([&] {
    return service_state().find("\"description\":\"Lauf aus dem Test\"") != std::string::npos;
  })) << service_state();
  session_->screenshot(output_dir() + "/running-timer.png");

  // Escape in the page hides the popover.
  xdo({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));

  // The tray menu's second item stops the running timer at the service.
  ASSERT_NO_FATAL_FAILURE(click_tray("3"));
  ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
  xdo({"key", "Down", "Down", "Return"});
  EXPECT_TRUE(eventually([&] {
    return service_state().find("\"running\":null") != std::string::npos;
  })) << service_state();
  EXPECT_FALSE(popover_shown());
}

}  // namespace
