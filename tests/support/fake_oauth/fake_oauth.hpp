#pragma once
// The OAuth endpoints of the fake service: dynamic client registration, a scripted
// authorize step that redirects straight back (no login page), and the code exchange
// with a real S256 check of the verifier.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"

namespace ovik::testing {

class FakeOAuth {
 public:
  // When set, the authorize step sends the browser back with error=access_denied.
  void deny(bool on);
  // The access token the exchange answers.
  void set_access_token(std::string token);
  int registrations() const;
  int exchanges() const;

  struct State;
  std::shared_ptr<State> state;
};

// Adds POST /oauth/register, GET /oauth/authorize and POST /oauth/token.
FakeOAuth install_oauth_routes(FakeService& service);

// Stands in for the system browser: opens each URL in the background and follows
// redirects, as a browser does with the authorize page. Waits for its visits when
// destroyed.
class TestBrowser {
 public:
  TestBrowser() = default;
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;
  ~TestBrowser();
  void open(const std::string& url);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> visits_;
};

}  // namespace ovik::testing
