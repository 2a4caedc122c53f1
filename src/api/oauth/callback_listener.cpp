#include "api/oauth/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "support/os_error.hpp"
#include "support/text.hpp"
#include "url/url.hpp"

namespace ovik::oauth {

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<Listener> bind_loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  Listener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return fail(os_error_text(errno));
  }
  return listener;
}

Result<std::uint16_t> listener_port(const Listener& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(os_error_text(errno));
  }
  return ntohs(addr.sin_port);
}

namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr auto kPollInterval = std::chrono::milliseconds(80);
constexpr std::size_t kRequestBuffer = 4096;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

void write_all_once(int fd, std::string_view bytes) {
  // One write; a short or failed write is not retried.
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Decodes one code point of valid UTF-8 (the text went through utf8_lossy).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// The second white-space separated word of the request line, or "/".
std::string request_target(std::string_view text) {
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::optional<std::size_t> word_start;
  while (i < line.size() && words.size() < 2) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(line, i);
    if (is_unicode_white_space(cp)) {
      if (word_start) {
        words.push_back(line.substr(*word_start, at - *word_start));
        word_start.reset();
      }
    } else if (!word_start) {
      word_start = at;
    }
  }
  if (word_start && words.size() < 2) words.push_back(line.substr(*word_start));
  return words.size() >= 2 ? std::string(words[1]) : std::string("/");
}

}  // namespace

CallbackRequest read_callback_request(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  auto parsed = parse_url("http://127.0.0.1" + request_target(text));
  CallbackRequest request;
  if (!parsed) {
    request.kind = CallbackRequest::Kind::NoUrl;
    return request;
  }
  if (parsed->pathname() != "/callback") {
    request.kind = CallbackRequest::Kind::OtherPath;
    return request;
  }
  request.kind = CallbackRequest::Kind::Callback;
  for (auto& [name, value] : form_urlencoded_parse(parsed->query().value_or(""))) {
    if (name == "code")
      request.code = std::move(value);
    else if (name == "state")
      request.state = std::move(value);
    else if (name == "error")
      request.error = std::move(value);
  }
  return request;
}

std::string callback_page_html(std::string_view title, std::string_view message) {
  std::string page;
  page.reserve(1200);
  page += "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>";
  page += title;
  page += " · Ovik Bar</title><style>";
  page +=
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0d100e;"
      "color:#f4f6f4;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;"
      "padding:24px}"
      ".card{max-width:420px;background:#151a17;border:1px solid #26302a;border-radius:14px;"
      "padding:28px;text-align:center}"
      ".badge{display:inline-grid;place-items:center;width:44px;height:44px;border-radius:10px;"
      "background:#f4f6f4;color:#0d100e;font-weight:700;margin-bottom:14px}"
      "h1{font-size:20px;margin:0 0 8px}"
      "p{font-size:14px;line-height:1.5;color:#a5b2aa;margin:0}";
  page += "</style></head><body><div class=\"card\"><div class=\"badge\">Ov</div><h1>";
  page += title;
  page += "</h1><p>";
  page += message;
  page += "</p></div></body></html>";
  return page;
}

void write_callback_page(int connection, std::string_view title, std::string_view message) {
  const std::string body = callback_page_html(title, message);
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  write_all_once(connection, answer);
}

Result<std::string> wait_for_oauth_callback(Listener listener, const std::string& expected_state,
                                            std::chrono::milliseconds deadline_after) {
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    listener.close();
    return fail("Socket-Modus fehlgeschlagen: " + os_error_text(err));
  }
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;

  for (;;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        if (std::chrono::steady_clock::now() >= deadline) {
          listener.close();
          return fail("Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.).");
        }
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      listener.close();
      return fail("Callback-Listener-Fehler: " + os_error_text(err));
    }
    std::optional<Connection> conn(std::in_place, fd);

    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string buffer(kRequestBuffer, '\0');
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);

    CallbackRequest query = read_callback_request(buffer);
    if (query.kind == CallbackRequest::Kind::NoUrl) {
      conn.reset();
      listener.close();
      return fail("Ungültiger Callback-Request.");
    }
    if (query.kind == CallbackRequest::Kind::OtherPath) {
      write_all_once(fd, kNotFound);
      continue;
    }

    Result<std::string> outcome = fail("");
    if (query.error) {
      write_callback_page(fd, "Verbindung abgebrochen",
                          "Die Anmeldung wurde nicht abgeschlossen. Du kannst dieses Fenster "
                          "schließen.");
      outcome = fail("Anmeldung abgebrochen (" + *query.error + ").");
    } else if (!query.state || *query.state != expected_state) {
      write_callback_page(fd, "Ungültige Sitzung",
                          "Der Sicherheits-Token stimmt nicht überein. Bitte versuche es in "
                          "Ovik Bar erneut.");
      outcome = fail("OAuth-State stimmt nicht überein.");
    } else if (!query.code) {
      write_callback_page(fd, "Fehlender Code", "Es wurde kein Autorisierungscode übermittelt.");
      outcome = fail("Kein OAuth-Code im Callback enthalten.");
    } else {
      write_callback_page(fd, "Ovik Bar verbunden",
                          "Du bist erfolgreich angemeldet. Du kannst diesen Browser-Tab jetzt "
                          "schließen und direkt in der Menüleiste weiterarbeiten.");
      outcome = std::move(*query.code);
    }
    conn.reset();
    listener.close();
    return outcome;
  }
}

}  // namespace ovik::oauth
