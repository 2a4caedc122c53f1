// fake-ovik-service --port N [--state FILE | --projects N] [--token T]
// Serves the fake Ovik service, its OAuth endpoints included, on 127.0.0.1 until SIGINT or SIGTERM.
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections. GET /test/requests
// lists what it was asked so far.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>

#include "fake_oauth.hpp"
#include "fake_service.hpp"

int main(int argc, char** argv) {
  ovik::testing::FakeServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(next()));
    } else if (arg == "--token") {
      options.token = next();
    } else if (arg == "--state") {
      const std::string path = next();
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      boost::system::error_code ec;
      auto value = boost::json::parse(text.str(), ec);
      if (!in || ec) {
        std::cerr << "cannot read state from " << path << "\n";
        return 2;
      }
      options.state = std::move(value);
    } else if (arg == "--projects") {
      // The built-in day with this many projects (a big account).
      options.state = ovik::testing::grown_desktop_state(0, std::stoul(next()));
    } else {
      std::cerr << "usage: fake-ovik-service --port N [--state FILE | --projects N] [--token T]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  ovik::testing::FakeService service(options);
  // The sign-in endpoints too, so the browser sign-in works against this program; the
  // token it issues is the one the service accepts.
  auto oauth = ovik::testing::install_oauth_routes(service);
  if (options.token) oauth.set_access_token(*options.token);
  std::cout << "listening on " << service.base_url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
