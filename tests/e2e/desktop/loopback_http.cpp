#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace ovik::e2e {

// A line matches only when its colon sits exactly at the name's length and the prefix compares
// without case, so the status line never matches. The first match wins: "Content-Type:
// text/html\r" asked as "content-type" gives "text/html".
std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon != name.size() ||
        strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // getline splits on '\n' alone, so each head line keeps its '\r'; this strips it along with
    // trailing spaces.
    value.erase(value.find_last_not_of("\r ") + 1);
    return value;
  }
  return std::nullopt;
}

HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::string& token, const std::string& json_body) {
  HttpAnswer answer;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return answer;
  const std::size_t slash = url.find('/', prefix.size());
  const int port = std::atoi(url.c_str() + prefix.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    if (!json_body.empty()) {
      request += "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(json_body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + json_body;
    (void)write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  // The status comes from the text after the first space: "HTTP/1.1 404 Not Found" gives 404.
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

namespace {

// '+' becomes a space and "%41" becomes 'A'. A '%' with fewer than two characters after it is kept
// as it is.
std::string form_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> pairs;
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return pairs;
  std::istringstream parts(url.substr(question + 1));
  std::string pair;
  // A pair without '=' maps to "". A repeated name keeps its last value: "?a=1&b&a=2" gives a→"2"
  // and b→"".
  while (std::getline(parts, pair, '&')) {
    const std::size_t eq = pair.find('=');
    pairs[form_decode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
  }
  return pairs;
}

}  // namespace ovik::e2e
