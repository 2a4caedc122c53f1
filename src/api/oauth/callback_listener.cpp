#include "api/oauth/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/oauth/socket_owner.hpp"
#include "runtime/runtime.hpp"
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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr std::size_t kRequestBuffer = 4096;

void write_all_once(int fd, std::string_view bytes) {
  // One write; a short or failed write is not retried. It never blocks the executor: a
  // fresh connection's send buffer takes the small answers whole.
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

namespace {

std::string error_text(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? os_error_text(ec.value())
                                                           : ec.message();
}

// At most this many connections are open at once; a newcomer closes the oldest.
constexpr std::size_t kOpenConnectionLimit = 64;
// How long accepting rests when the system has no descriptor or memory to give.
constexpr auto kRefusedPause = std::chrono::milliseconds(100);
// At most this many queued connections are taken for one read of the tables: under a
// flood one read serves many, while the descriptors they hold stay few.
constexpr std::size_t kLookupBatch = 256;

// Accepted connections whose owners are being looked up; closed unless handed on.
struct Batch {
  Batch() = default;
  Batch(Batch&& other) noexcept : fds(std::move(other.fds)) { other.fds.clear(); }
  Batch& operator=(Batch&&) = delete;
  ~Batch() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

struct Connection {
  Connection(tcp::socket s, const asio::any_io_executor& strand, std::uint64_t accepted_as)
      : socket(std::move(s)), read_limit(strand), number(accepted_as) {}
  void close() {
    error_code ignored;
    read_limit.cancel();
    socket.close(ignored);
  }
  tcp::socket socket;
  asio::steady_timer read_limit;
  std::uint64_t number;
};

// What one wait's accept loop, connections and deadline share; touched on its strand only.
struct CallbackWait {
  CallbackWait(const asio::any_io_executor& strand, std::string state, SocketOwners lookups)
      : acceptor(strand),
        deadline(strand),
        pause(strand),
        looked_up(strand),
        expected_state(std::move(state)),
        owners(std::move(lookups)),
        own_uid(owners.listener_owner()) {}

  // The first outcome counts; the listener and every open connection are closed.
  void finish(Result<std::string> result) {
    if (outcome) return;
    outcome.emplace(std::move(result));
    deadline.cancel();
    pause.cancel();
    looked_up.cancel();
    error_code ignored;
    acceptor.close(ignored);
    for (const auto& [number, c] : open) c->close();
    open.clear();
  }

  // Makes room for one more connection by closing the oldest.
  void make_room() {
    if (open.size() < kOpenConnectionLimit) return;
    open.begin()->second->close();
    open.erase(open.begin());
  }

  tcp::acceptor acceptor;
  asio::steady_timer deadline;
  asio::steady_timer pause;
  // Cancelled once a batch's lookup is over, or the wait is.
  asio::steady_timer looked_up;
  bool looking_up = false;
  std::string expected_state;
  // Used by one lookup at a time, which may run on the blocking pool.
  SocketOwners owners;
  const uid_t own_uid;
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;  // by order of acceptance
  std::uint64_t accepted = 0;
  std::optional<Result<std::string>> outcome;
};

// Writes the page for a callback that carries the expected state and gives its outcome.
Result<std::string> answer_callback(int fd, CallbackRequest& request) {
  if (request.error) {
    write_callback_page(fd, "Verbindung abgebrochen",
                        "Die Anmeldung wurde nicht abgeschlossen. Du kannst dieses Fenster "
                        "schließen.");
    return fail("Anmeldung abgebrochen (" + *request.error + ").");
  }
  if (!request.code) {
    write_callback_page(fd, "Fehlender Code", "Es wurde kein Autorisierungscode übermittelt.");
    return fail("Kein OAuth-Code im Callback enthalten.");
  }
  write_callback_page(fd, "Ovik Bar verbunden",
                      "Du bist erfolgreich angemeldet. Du kannst diesen Browser-Tab jetzt "
                      "schließen und direkt in der Menüleiste weiterarbeiten.");
  return std::move(*request.code);
}

// Reads until the request line is complete (a line feed), the buffer is full or the
// client has sent all it will; a request may arrive in several pieces. A failed or
// timed-out read counts as an empty request.
asio::awaitable<std::string> read_request(Connection& conn) {
  std::string buffer(kRequestBuffer, '\0');
  std::size_t filled = 0;
  for (;;) {
    // The limit cancels only a read under way; one due between two reads ends it here.
    if (conn.read_limit.expiry() <= asio::steady_timer::clock_type::now()) {
      filled = 0;
      break;
    }
    auto read =
        conn.socket.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                    asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) {
      if (ec != asio::error::eof) filled = 0;
      break;
    }
    const bool line_ends = std::memchr(buffer.data() + filled, '\n', n) != nullptr;
    filled += n;
    if (line_ends || filled == buffer.size()) break;
  }
  buffer.resize(filled);
  co_return buffer;
}

asio::awaitable<void> serve(std::shared_ptr<CallbackWait> wait, std::shared_ptr<Connection> conn) {
  // The limit cancels the read; a weak reference, so that a stopped runtime frees both.
  conn->read_limit.expires_after(kReadLimit);
  conn->read_limit.async_wait([weak = std::weak_ptr<Connection>(conn)](const error_code& ec) {
    error_code ignored;
    if (auto c = weak.lock(); c && !ec) c->socket.cancel(ignored);
  });
  auto reading = read_request(*conn);
  const std::string bytes = co_await std::move(reading);
  conn->read_limit.cancel();
  // Closed meanwhile, for a newer connection or because the wait is over.
  if (wait->open.erase(conn->number) == 0) co_return;

  CallbackRequest request = read_callback_request(bytes);
  const int fd = conn->socket.native_handle();
  if (request.kind != CallbackRequest::Kind::Callback || !request.state ||
      *request.state != wait->expected_state) {
    write_all_once(fd, kNotFound);
    co_return;
  }
  Result<std::string> outcome = answer_callback(fd, request);
  conn->close();
  wait->finish(std::move(outcome));
}

// The state travels on the browser's command line, which every local user can read;
// another user's process is answered without being read. A socket that cannot be
// looked up is nobody's.
bool is_the_users(const CallbackWait& wait, const Result<uid_t>& owner) {
  return owner && *owner == wait.own_uid;
}

void refuse(int fd) {
  write_all_once(fd, kNotFound);
  ::close(fd);
}

// Serves a connection of the user's.
void take_up(const asio::any_io_executor& strand, const std::shared_ptr<CallbackWait>& wait,
             int fd) {
  error_code ec;
  tcp::socket socket(strand);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  wait->make_room();
  auto conn = std::make_shared<Connection>(std::move(socket), strand, ++wait->accepted);
  wait->open.emplace(conn->number, conn);
  asio::co_spawn(strand, serve(wait, std::move(conn)), asio::detached);
}

void admit(const asio::any_io_executor& strand, const std::shared_ptr<CallbackWait>& wait, int fd) {
  if (is_the_users(*wait, wait->owners.peer_owner(fd)))
    take_up(strand, wait, fd);
  else
    refuse(fd);
}

// Looks up the owners of a batch on the blocking pool, where one read of the tables holds
// up no worker, and answers the others' connections there; the user's go back to the
// strand. Wakes the wait when done; a wait that ended meanwhile closes them.
void look_up(const asio::any_io_executor& strand, std::shared_ptr<CallbackWait> wait, Batch batch) {
  auto blocking = runtime::blocking_pool_of(strand).executor();
  // The strand's context has work to wait for meanwhile, even where nothing else keeps it.
  asio::any_io_executor home = asio::prefer(strand, asio::execution::outstanding_work.tracked);
  asio::post(blocking, [strand, home = std::move(home), wait = std::move(wait),
                        batch = std::move(batch)]() mutable {
    const auto owners = wait->owners.peer_owners(batch.fds);
    Batch users;
    for (std::size_t i = 0; i < batch.fds.size(); ++i) {
      if (is_the_users(*wait, owners[i]))
        users.fds.push_back(batch.fds[i]);
      else
        refuse(batch.fds[i]);
    }
    batch.fds.clear();
    asio::post(home, [strand, wait = std::move(wait), users = std::move(users)]() mutable {
      wait->looking_up = false;
      wait->looked_up.cancel();
      if (wait->outcome) return;
      for (int fd : users.fds) take_up(strand, wait, fd);
      users.fds.clear();
    });
  });
}

// Takes what is queued, up to a batch; answers the failure that ended it (EAGAIN when the
// queue is empty), or 0 when the batch is full.
int accept_batch(CallbackWait& wait, Batch& batch) {
  while (batch.fds.size() < kLookupBatch) {
    const int fd =
        ::accept4(wait.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      batch.fds.push_back(fd);
      continue;
    }
    // A connection reset before it was accepted is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno;
  }
  return 0;
}

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

asio::awaitable<Result<std::string>> run_wait(Listener listener, std::string expected_state,
                                              SocketOwners owners,
                                              std::chrono::milliseconds deadline_after) {
  auto strand = co_await asio::this_coro::executor;
  auto wait = std::make_shared<CallbackWait>(strand, std::move(expected_state), std::move(owners));
  error_code ec;
  wait->acceptor.assign(tcp::v4(), listener.fd(), ec);
  if (ec) {
    listener.close();
    co_return fail("Socket-Modus fehlgeschlagen: " + error_text(ec));
  }
  listener.release();

  wait->deadline.expires_after(deadline_after);
  wait->deadline.async_wait([weak = std::weak_ptr<CallbackWait>(wait)](const error_code& e) {
    auto w = weak.lock();
    if (w && !e)
      w->finish(fail("Zeitüberschreitung beim Warten auf die Browser-Anmeldung (3 Min.)."));
  });

  while (!wait->outcome) {
    int err = 0;
    if (wait->owners.reads_tables()) {
      Batch batch;
      err = accept_batch(*wait, batch);
      if (!batch.fds.empty()) {
        wait->looking_up = true;
        wait->looked_up.expires_at(asio::steady_timer::time_point::max());
        look_up(strand, wait, std::move(batch));
        auto looked = wait->looked_up.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [cancelled] = co_await std::move(looked);
        // Neither the lookup nor the wait is over: the awaiting side gave up.
        if (wait->looking_up && !wait->outcome)
          wait->finish(fail("Callback-Listener-Fehler: " + error_text(cancelled)));
        continue;
      }
    } else {
      const int fd =
          ::accept4(wait->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(strand, wait, fd);
        // Back to the executor after each one: under a flood the queue never empties, and
        // the connections' reads, the deadline and everything else on it would wait.
        co_await asio::post(strand, asio::use_awaitable);
        continue;
      }
      err = errno;
      // A connection reset before it was accepted is no failure of the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto ready =
          wait->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      auto [waited] = co_await std::move(ready);
      if (waited && !wait->outcome)
        wait->finish(fail("Callback-Listener-Fehler: " + error_text(waited)));
    } else if (out_of_resources(err)) {
      // The newcomer stays queued until the system can give it a descriptor.
      wait->pause.expires_after(kRefusedPause);
      co_await wait->pause.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      wait->finish(fail("Callback-Listener-Fehler: " + os_error_text(err)));
    }
  }
  co_return std::move(*wait->outcome);
}

}  // namespace

Result<CheckedListener> check_socket_owners(Listener listener) {
  // The user whose processes may answer is the one that owns the listener; finding it
  // shows that the system can tell the owners of sockets.
  auto owners = SocketOwners::open(listener.fd());
  if (!owners) return fail("Callback-Listener-Fehler: " + owners.error());
  return CheckedListener{std::move(listener), std::move(*owners)};
}

asio::awaitable<Result<std::string>> wait_for_oauth_callback(
    CheckedListener checked, std::string expected_state, std::chrono::milliseconds deadline_after) {
  Listener listener = std::move(checked.listener);
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    listener.close();
    co_return fail("Socket-Modus fehlgeschlagen: " + os_error_text(err));
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = asio::co_spawn(strand,
                           run_wait(std::move(listener), std::move(expected_state),
                                    std::move(checked.owners), deadline_after),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> wait_for_oauth_callback(
    Listener listener, std::string expected_state, std::chrono::milliseconds deadline_after) {
  auto checked = check_socket_owners(std::move(listener));
  if (!checked) co_return fail(std::move(checked).error());
  auto op = wait_for_oauth_callback(std::move(*checked), std::move(expected_state), deadline_after);
  co_return co_await std::move(op);
}

}  // namespace ovik::oauth
