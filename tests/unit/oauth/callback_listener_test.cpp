#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/oauth/callback_listener.hpp"
#include "api/oauth/pkce.hpp"

namespace ovik::oauth {
namespace {

using namespace std::chrono_literals;

const std::string kState = "abcdefghijklmnopqrstuvwxyz012345";

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads the whole answer until the server closes.
std::string http_roundtrip(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

struct Wait {
  std::uint16_t port = 0;
  std::future<Result<std::string>> result;
};

Wait start_wait(std::chrono::milliseconds deadline = 10s, std::string state = kState) {
  auto listener = bind_loopback_listener();
  EXPECT_TRUE(listener);
  Wait w;
  w.port = *listener_port(*listener);
  w.result = std::async(std::launch::async, [l = std::move(*listener), state, deadline]() mutable {
    return wait_for_oauth_callback(std::move(l), state, deadline);
  });
  return w;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(CallbackListener, DecidesEachCallbackByTheFirstRuleThatApplies) {
  struct Case {
    std::string request;
    std::string title;
    bool ok;
    std::string result;
  } cases[] = {
      {get("/callback?code=c0de&state=" + kState), "Ovik Bar verbunden", true, "c0de"},
      {"POST /callback?state=" + kState + "&code=x HTTP/1.1\r\n\r\n", "Ovik Bar verbunden", true,
       "x"},
      {get("/callback?code=&state=" + kState), "Ovik Bar verbunden", true, ""},
      {get("/callback?code=c&state=" + kState + "&error=access_denied"), "Verbindung abgebrochen",
       false, "Anmeldung abgebrochen (access_denied)."},
      {get("/callback?error=&code=c&state=" + kState), "Verbindung abgebrochen", false,
       "Anmeldung abgebrochen ()."},
      {get("/callback?error=a+b%21"), "Verbindung abgebrochen", false,
       "Anmeldung abgebrochen (a b!)."},
      {get("/callback"), "Ungültige Sitzung", false, "OAuth-State stimmt nicht überein."},
      {get("/callback?code=c&state=wrong&State=" + kState), "Ungültige Sitzung", false,
       "OAuth-State stimmt nicht überein."},
      // The last occurrence counts; percent-encoding is decoded before comparing.
      {get("/callback?code=c&state=" + kState + "&state=other"), "Ungültige Sitzung", false,
       "OAuth-State stimmt nicht überein."},
      {get("/callback?code=c&state=other&state=%61" + kState.substr(1)), "Ovik Bar verbunden", true,
       "c"},
      {get("/callback?state=" + kState), "Fehlender Code", false,
       "Kein OAuth-Code im Callback enthalten."},
      // A request cut at 4096 bytes is decided on what remains.
      {get("/callback?code=c&state=" + kState.substr(0, 10) + std::string(5000, 'z')),
       "Ungültige Sitzung", false, "OAuth-State stimmt nicht überein."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    Wait w = start_wait();
    const std::string answer = http_roundtrip(w.port, c.request);
    const auto result = w.result.get();
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error(), c.result);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
    EXPECT_NE(answer.find("<h1>" + c.title + "</h1>"), std::string::npos);
    EXPECT_NE(answer.find("<title>" + c.title + " · Ovik Bar</title>"), std::string::npos);
    // Content-Length counts bytes: the page holds "·", "ü" and "ß".
    const std::string body = body_of(answer);
    EXPECT_NE(
        answer.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n"),
        std::string::npos);
    // The listener is closed once the wait has returned.
    EXPECT_EQ(connect_to(w.port), -1);
  }
}

TEST(CallbackListener, AnswersOtherRequestsNotFoundAndKeepsWaiting) {
  Wait w = start_wait();
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(not_found.size(), 45u);
  for (const std::string& request :
       {get("/"), get("/favicon.ico"), get("/callback/?state=" + kState), get("/Callback"),
        std::string("GET\r\n\r\n"), get("/x/../callback/..")}) {
    EXPECT_EQ(http_roundtrip(w.port, request), not_found) << request;
  }
  // Dot segments are resolved before the path is compared.
  EXPECT_NE(http_roundtrip(w.port, get("/a/../callback?code=k&state=" + kState)).find("200 OK"),
            std::string::npos);
  EXPECT_EQ(*w.result.get(), "k");
}

TEST(CallbackListener, SilentConnectionIsAnsweredAfterFiveSeconds) {
  Wait w = start_wait(20s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_roundtrip(w.port, ""), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  http_roundtrip(w.port, get("/callback?code=after&state=" + kState));
  EXPECT_EQ(*w.result.get(), "after");
}

TEST(CallbackListener, TargetThatIsNoUrlEndsTheWaitWithoutAnswer) {
  Wait w = start_wait();
  EXPECT_EQ(http_roundtrip(w.port, get(":abc/callback")), "");
  const auto result = w.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Ungültiger Callback-Request.");
  EXPECT_EQ(connect_to(w.port), -1);
}

TEST(CallbackListener, DeadlineEndsAWaitThatNobodyAnswers) {
  Wait w = start_wait(300ms);
  const auto result = w.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
  EXPECT_EQ(connect_to(w.port), -1);
}

TEST(CallbackListener, TwoWaitsEachAcceptOnlyTheirOwnState) {
  const std::string other = random_url_token(24);
  Wait a = start_wait(10s, kState);
  Wait b = start_wait(10s, other);
  http_roundtrip(b.port, get("/callback?code=b&state=" + other));
  http_roundtrip(a.port, get("/callback?code=a&state=" + other));
  EXPECT_EQ(*b.result.get(), "b");
  EXPECT_EQ(a.result.get().error(), "OAuth-State stimmt nicht überein.");
}

TEST(Pkce, TokensAndChallengeHaveTheirForms) {
  const std::string verifier = random_url_token(32);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(random_url_token(24).size(), 32u);
  EXPECT_NE(random_url_token(32), verifier);
  EXPECT_EQ(verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace ovik::oauth
