#pragma once
// The OAuth endpoints of the fake service: dynamic client registration, a scripted
// authorize step that redirects straight back (no login page), and the code exchange
// with a real S256 check of the verifier.

#include <memory>
#include <mutex>
#include <string>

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

}  // namespace ovik::testing
