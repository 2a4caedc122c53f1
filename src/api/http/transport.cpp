#include "api/http/transport.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "api/http/root_certificates.hpp"
#include "runtime/runtime.hpp"

namespace ovik::http {

namespace asio = boost::asio;
using IoExecutor = asio::io_context::executor_type;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs step on the I/O thread and suspends the caller until it answers true there, at
// once or later, when `event` is cancelled. The waiting handler is kept by an Asio
// timer, not by the transfer: the transfer belongs to the waiting coroutine, and a
// handler held there would keep that coroutine alive forever if the runtime stopped
// first. The caller resumes on its own executor, never inside a curl callback.
template <class Step>
asio::awaitable<void> on_io_thread_until(IoExecutor io, asio::steady_timer& event, Step step) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [io, &event](auto handler, Step ready) {
        asio::post(io, [&event, ready = std::move(ready), handler = std::move(handler)]() mutable {
          if (!ready()) {
            event.expires_at(std::chrono::steady_clock::time_point::max());
            event.async_wait(std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{});
          });
        });
      },
      token, std::move(step));
  co_await std::move(op);
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

}  // namespace

struct Transfer::State {
  std::weak_ptr<CurlSession::Impl> session;
  Exchange exchange;
  // Set last, on the I/O thread, once head and body are final and curl lets go of
  // the transfer: then a worker may take them without crossing over.
  std::atomic<bool> done{false};
  // Everything below is touched on the I/O thread only until `done`.
  bool added = false;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<std::string> block_location;
  std::optional<std::variant<Head, HeadError>> head;
  std::string received;
  bool too_big = false;
  bool finished = false;
  std::optional<std::string> body;
  asio::steady_timer head_event;
  asio::steady_timer body_event;

  State(std::weak_ptr<CurlSession::Impl> s, const IoExecutor& io, Exchange ex)
      : session(std::move(s)), exchange(std::move(ex)), head_event(io), body_event(io) {}

  void set_head(std::variant<Head, HeadError> h) {
    if (head) return;
    head = std::move(h);
    head_event.cancel();
  }
  void set_finished(std::optional<std::string> b) {
    if (finished) return;
    finished = true;
    set_head(HeadError::Send);
    body = std::move(b);
    done.store(true, std::memory_order_release);
    body_event.cancel();
  }
};

struct Socket {
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;
  bool waiting_in = false;
  bool waiting_out = false;
  bool poll_posted = false;
  bool gone = false;

  Socket(const IoExecutor& io, curl_socket_t s) : descriptor(io, s), fd(s) {}
  // The descriptor belongs to curl, which closes it itself.
  ~Socket() { forget(); }
  void forget() {
    gone = true;
    if (descriptor.is_open()) descriptor.release();
  }
};

struct CurlSession::Impl : std::enable_shared_from_this<CurlSession::Impl> {
  IoExecutor io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer::State>> transfers;
  bool closing = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // curl's, if any
  bool timer_armed = false;

  explicit Impl(IoExecutor ex) : io(ex), timer(ex) {}
  ~Impl() { close(); }

  void close() {
    // Deregister before curl closes anything: once closed, a descriptor number may
    // belong to another client's socket.
    closing = true;
    for (auto& [fd, s] : sockets) s->forget();
    sockets.clear();
    auto pending = std::move(transfers);
    transfers.clear();
    for (auto& [easy, state] : pending) release_easy(*state);
    for (auto& [easy, state] : pending) state->set_finished(std::nullopt);
    if (multi) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    timer.cancel();
  }

  void release_easy(Transfer::State& st) {
    if (!st.easy) return;
    if (multi) curl_multi_remove_handle(multi, st.easy);
    curl_easy_cleanup(st.easy);
    st.easy = nullptr;
    curl_slist_free_all(st.header_list);
    st.header_list = nullptr;
  }

  void add(const std::shared_ptr<Transfer::State>& st) {
    st->added = true;
    if (!multi) return st->set_finished(std::nullopt);
    const auto now = std::chrono::steady_clock::now();
    if (st->exchange.deadline <= now) return st->set_finished(std::nullopt);
    CURL* e = curl_easy_init();
    if (!e) {
      st->set_head(HeadError::Build);
      return st->set_finished(std::nullopt);
    }
    st->easy = e;
    const Exchange& x = st->exchange;
    curl_slist* list = nullptr;
    for (const auto& h : x.headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Expect:");
    if (!x.body) list = curl_slist_append(list, "Content-Type:");
    st->header_list = list;

    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(x.deadline - now).count();
    curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(remaining, 1)));
    curl_easy_setopt(e, CURLOPT_USERAGENT, x.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_PROXY, x.proxy.c_str());
    if (!x.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, x.no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Exactly the given roots: curl's built-in CA file and folder are switched off.
    // curl copies a set blob into every new connection, TLS or not (a few hundred KB
    // each time), so the roots are set only where a TLS handshake will check them.
    const std::string_view roots =
        x.roots ? std::string_view(*x.roots) : public_root_certificates();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (starts_with_ci(x.url, "https:")) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    if (starts_with_ci(trim_ows(x.proxy), "https:"))
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    switch (x.method) {
      case Method::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        break;
      case Method::Patch:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
      case Method::Delete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (x.body || x.method == Method::Post || x.method == Method::Patch) {
      const std::string& b = x.body ? *x.body : empty_body();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, st.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, st.get());
    transfers.emplace(e, st);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      transfers.erase(e);
      release_easy(*st);
      st->set_head(HeadError::Build);
      st->set_finished(std::nullopt);
    }
  }

  static const std::string& empty_body() {
    static const std::string empty;
    return empty;
  }

  void abandon(const std::shared_ptr<Transfer::State>& st) {
    st->added = true;
    if (!st->easy) return;
    transfers.erase(st->easy);
    release_easy(*st);
    st->set_finished(std::nullopt);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<Transfer::State*>(user);
    const std::string_view line(data, size * n);
    if (starts_with_ci(line, "http/")) {
      st->block_location.reset();
    } else if (starts_with_ci(line, "location:")) {
      st->block_location = std::string(trim_ows(line.substr(9)));
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) st->set_head(Head{status, st->block_location});
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<Transfer::State*>(user);
    const size_t len = size * n;
    if (st->received.size() + len > max_body_bytes) {
      st->too_big = true;
      return 0;  // aborts the transfer
    }
    st->received.append(data, len);
    return len;
  }

  void drain_messages() {
    int left = 0;
    while (multi) {
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      if (!msg) break;
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(msg->easy_handle);
      if (it == transfers.end()) continue;
      auto st = it->second;
      const CURLcode code = msg->data.result;

      transfers.erase(it);
      release_easy(*st);
      if (code == CURLE_OK && !st->too_big) {
        st->set_finished(std::move(st->received));
      } else {
        st->set_finished(std::nullopt);
      }
    }
  }

  void act(curl_socket_t fd, int flags) {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    drain_messages();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end()) {
        // Deregister now: a wait still pending would keep the old registration alive,
        // and curl may hand out the same descriptor again at once.
        it->second->forget();
        self->sockets.erase(it);
      }
      return 0;
    }
    if (self->closing) return 0;
    std::shared_ptr<Socket> s;
    if (it == self->sockets.end()) {
      try {
        s = std::make_shared<Socket>(self->io, fd);
      } catch (const std::exception&) {
        return -1;
      }
      self->sockets.emplace(fd, s);
    } else {
      s = it->second;
    }
    s->want = what;
    self->arm(s);
    return 0;
  }

  static short poll_events(int want) {
    return static_cast<short>(((want & CURL_POLL_IN) ? POLLIN : 0) |
                              ((want & CURL_POLL_OUT) ? POLLOUT : 0));
  }

  // Readiness curl wants that the socket has right now, as curl's select bits.
  static int ready_now(const Socket& s) {
    pollfd p{};
    p.fd = s.fd;
    p.events = poll_events(s.want);
    if (p.events == 0 || ::poll(&p, 1, 0) <= 0 || p.revents == 0) return 0;
    int flags = 0;
    if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
    return flags;
  }

  void act_soon(const std::shared_ptr<Socket>& s) {
    if (s->poll_posted) return;
    s->poll_posted = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(io, [weak, s] {
      s->poll_posted = false;
      auto self = weak.lock();
      if (!self || s->gone) return;
      if (const int flags = ready_now(*s)) self->act(s->fd, flags);
      self->arm(s);
    });
  }

  void wait_for(const std::shared_ptr<Socket>& s, bool in) {
    bool& waiting = in ? s->waiting_in : s->waiting_out;
    if (waiting) return;
    waiting = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    s->descriptor.async_wait(
        in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        [weak, s, in](boost::system::error_code ec) {
          (in ? s->waiting_in : s->waiting_out) = false;
          auto self = weak.lock();
          if (!self || s->gone || ec == asio::error::operation_aborted) return;
          const int bit = in ? CURL_POLL_IN : CURL_POLL_OUT;
          if (!(s->want & bit)) return;
          self->act(s->fd, ec ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
          self->arm(s);
        });
  }

  // The reactor is edge-triggered and curl need not drain a socket in one go, so a
  // socket is first asked whether it is ready already; only if not is a wait started,
  // and then asked once more, for readiness that came just before the wait.
  void arm(const std::shared_ptr<Socket>& s) {
    if (s->gone || s->want == 0) return;
    if (ready_now(*s)) return act_soon(s);
    if (s->want & CURL_POLL_IN) wait_for(s, true);
    if (s->want & CURL_POLL_OUT) wait_for(s, false);
    if (ready_now(*s)) act_soon(s);
  }

  // curl moves its deadline on nearly every call. The armed wait is kept when it
  // would fire no later than needed; an early wake just re-arms for the real one.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) {
      self->deadline.reset();
      return 0;
    }
    if (ms == 0) {
      self->deadline.reset();
      std::weak_ptr<Impl> weak = self->weak_from_this();
      asio::post(self->io, [weak] {
        if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    self->deadline = due;
    if (self->timer_armed && self->timer.expiry() <= due) return 0;
    self->arm_timer(due);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point due) {
    timer.expires_at(due);
    timer_armed = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    timer.async_wait([weak](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      self->timer_armed = false;
      if (!self->deadline) return;
      if (*self->deadline > std::chrono::steady_clock::now())
        return self->arm_timer(*self->deadline);
      self->deadline.reset();
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
};

std::shared_ptr<CurlSession> CurlSession::create(const asio::any_io_executor& ex) {
  global_init();
  auto impl = std::make_shared<Impl>(runtime::io_thread_of(ex).context().get_executor());
  impl->multi = curl_multi_init();
  if (!impl->multi) return nullptr;
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  return std::shared_ptr<CurlSession>(new CurlSession(std::move(impl)));
}

CurlSession::~CurlSession() {
  close();
}

void CurlSession::close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  asio::post(impl->io, [impl] { impl->close(); });
}

std::shared_ptr<Transfer> CurlSession::start(Exchange exchange) {
  if (!impl_) return nullptr;  // closed
  auto st = std::make_shared<Transfer::State>(impl_, impl_->io, std::move(exchange));
  return std::make_shared<Transfer>(std::move(st));
}

Transfer::~Transfer() {
  // Finished: curl has let go already, nothing to undo on the I/O thread.
  if (state_->done.load(std::memory_order_acquire)) return;
  if (auto impl = state_->session.lock()) {
    asio::post(impl->io, [impl, st = state_] { impl->abandon(st); });
  }
}

asio::awaitable<std::variant<Head, HeadError>> Transfer::head() {
  auto impl = state_->session.lock();
  if (!impl) co_return HeadError::Send;
  const IoExecutor io = impl->io;
  // One crossing both submits the exchange and waits for its head. Built in its own
  // statement: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = on_io_thread_until(io, state_->head_event, [impl = std::move(impl), st = state_] {
    if (!st->added) impl->add(st);
    return st->head.has_value();
  });
  co_await std::move(op);
  co_return *state_->head;
}

asio::awaitable<std::optional<std::string>> Transfer::body() {
  if (state_->done.load(std::memory_order_acquire)) co_return std::move(state_->body);
  auto impl = state_->session.lock();
  if (!impl) co_return std::nullopt;
  const IoExecutor io = impl->io;
  impl.reset();
  auto op =
      on_io_thread_until(io, state_->body_event, [st = state_.get()] { return st->finished; });
  co_await std::move(op);
  co_return std::move(state_->body);
}

}  // namespace ovik::http
