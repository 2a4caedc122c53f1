#pragma once
// Plain HTTP/1.1 to servers on 127.0.0.1 (the fake service, the program's sign-in
// listener), as a browser or another client of the service would talk to them.

#include <map>
#include <optional>
#include <string>

namespace ovik::e2e {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  // A header's value; the name is matched without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

// A request to an "http://127.0.0.1:PORT/..." address, with a bearer token when one is
// given; the whole answer once the server closes.
HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::string& token = "", const std::string& json_body = "");

// The pairs of a URL's query, decoded as a form is.
std::map<std::string, std::string> query_of(const std::string& url);

}  // namespace ovik::e2e
