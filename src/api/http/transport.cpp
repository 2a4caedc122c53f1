#include "api/http/transport.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "api/http/root_certificates.hpp"
#include "runtime/runtime.hpp"

namespace ovik::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using IoExecutor = asio::io_context::executor_type;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

const std::string& empty_body() {
  static const std::string empty;
  return empty;
}

}  // namespace

// A suspended task's continuation, of whatever handler type.
class Resume {
 public:
  Resume() = default;
  template <class Handler>
  explicit Resume(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // Resumes the task on its own executor, never inline.
  void post() && {
    auto impl = std::move(impl_);
    impl->post();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// The connections and DNS answers of one client. curl touches them only under the
// driver's lock, so the share needs no lock of its own.
struct CurlShare {
  std::shared_ptr<CurlDriver> driver;
  CURLSH* handle = nullptr;
  ~CurlShare();
};

struct Transfer::State {
  State(std::shared_ptr<CurlDriver> d, std::shared_ptr<CurlShare> s, Exchange x)
      : driver(std::move(d)), share(std::move(s)), exchange(std::move(x)) {}

  std::shared_ptr<CurlDriver> driver;
  std::shared_ptr<CurlShare> share;  // outlives the easy handle, which uses it
  Exchange exchange;
  std::shared_ptr<const RootStore> roots;  // outlives the easy handle, which uses it
  bool submitted = false;                  // on the worker that owns the transfer

  // Under the driver's lock.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  bool ended = false;  // curl lets go of it, or has
  bool publish_queued = false;
  std::optional<std::string> block_location;
  std::optional<Head> head_seen;
  std::string received;
  bool too_big = false;

  // What the worker takes, under `m` (taken after the driver's lock where both are held).
  std::mutex m;
  std::optional<std::variant<Head, HeadError>> head;
  bool finished = false;
  std::optional<std::string> body;
  Resume resume;
  bool resume_on_head = false;  // else when finished

  bool ready(bool on_head) const { return on_head ? head.has_value() : finished; }

  // Builds the easy handle; false when curl cannot make one. Runs on the worker
  // before the handle is known to the multi.
  bool build();
  // Hands what curl found to the worker and resumes it if it waits for that.
  void publish();
};

struct Socket {
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;
  bool reading = false;  // a read wait is queued
  bool writing = false;  // a write wait is queued
  bool gone = false;

  Socket(const IoExecutor& io, curl_socket_t s) : descriptor(io, s), fd(s) {}
  // The descriptor belongs to curl, which closes it itself.
  ~Socket() { forget(); }
  void forget() {
    gone = true;
    if (descriptor.is_open()) descriptor.release();
  }
};

// The multi handle of one I/O thread. Every curl call on it, its easy handles and its
// clients' shares happens under `mutex`: on the I/O thread, answering a socket or timer
// event, or on a worker that starts or drops a transfer or a client while the lock is
// free. A worker never waits for the lock: when the I/O thread holds it, the worker's
// part is handed to the I/O thread instead, which then has work queued anyway.
//
// A socket is watched only in the directions curl asks for. Asio's reactor is
// edge-triggered, but starting a wait re-arms the descriptor (EPOLL_CTL_MOD), so
// readiness that came while nobody waited is reported to the new wait: no socket needs a
// look of its own.
struct CurlDriver : std::enable_shared_from_this<CurlDriver> {
  explicit CurlDriver(IoExecutor ex) : io(ex), timer(std::in_place, ex) {
    global_init();
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~CurlDriver() {
    if (multi) curl_multi_cleanup(multi);
  }

  using StatePtr = std::shared_ptr<Transfer::State>;

  IoExecutor io;
  std::mutex mutex;
  CURLM* multi = nullptr;
  std::atomic<bool> closed{false};
  std::optional<asio::steady_timer> timer;    // destroyed at shutdown, with its context alive
  std::optional<Clock::time_point> deadline;  // curl's, if any
  bool timer_armed = false;
  unsigned timer_generation = 0;
  bool run_now = false;  // curl asked to be called at once
  bool settle_posted = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, StatePtr> transfers;
  std::vector<std::pair<curl_socket_t, int>> pending;  // socket actions found inside curl
  std::vector<StatePtr> touched;                       // to publish before unlocking
  std::vector<StatePtr> released;                      // let go after unlocking

  // Runs f under the lock, then everything curl asked for meanwhile.
  template <class F>
  void locked(F&& f) {
    std::unique_lock hold(mutex);
    run_held(hold, f);
  }

  // The same from a worker: at once if the lock is free, else on the I/O thread. What is
  // handed over runs there even if that thread's context shuts down first.
  template <class F>
  void soon(F f) {
    std::unique_lock hold(mutex, std::try_to_lock);
    if (!hold.owns_lock() && !closed.load()) {
      struct Deferred {
        std::shared_ptr<CurlDriver> self;
        F f;
        ~Deferred() { self->locked(f); }
      };
      asio::post(io, [d = std::make_unique<Deferred>(shared_from_this(), std::move(f))] {});
      return;
    }
    if (!hold.owns_lock()) hold.lock();
    run_held(hold, f);
  }

  // Transfers are let go only after unlocking: a last reference may end a share, which
  // takes the lock.
  template <class F>
  void run_held(std::unique_lock<std::mutex>& hold, F& f) {
    std::vector<StatePtr> let_go;
    f();
    settle();
    let_go.swap(released);
    hold.unlock();
  }

  void submit(const StatePtr& st) {
    const bool built = st->build();
    soon([self = shared_from_this(), st, built] {
      if (!built) return self->finish(st, std::nullopt, HeadError::Build);
      if (self->closed || !self->multi || st->exchange.deadline <= Clock::now())
        return self->finish(st, std::nullopt, HeadError::Send);
      curl_easy_setopt(st->easy, CURLOPT_SHARE, st->share->handle);
      self->transfers.emplace(st->easy, st);
      st->in_multi = true;
      if (curl_multi_add_handle(self->multi, st->easy) != CURLM_OK) {
        self->transfers.erase(st->easy);
        st->in_multi = false;
        self->finish(st, std::nullopt, HeadError::Build);
      }
    });
  }

  void abandon(const StatePtr& st) {
    soon([self = shared_from_this(), st] {
      if (!st->ended) self->finish(st, std::nullopt, HeadError::Send);
    });
  }

  // Ends the transfer: the waiting task gets what arrived and goes on at once, and
  // curl lets go of the transfer meanwhile.
  void finish(const StatePtr& st, std::optional<std::string> body, HeadError no_head) {
    st->ended = true;
    {
      std::lock_guard hold(st->m);
      if (!st->head) {
        if (st->head_seen) {
          st->head = *st->head_seen;
        } else {
          st->head = no_head;
        }
      }
      st->finished = true;
      st->body = std::move(body);
      if (st->resume) std::move(st->resume).post();
    }
    if (st->in_multi) {
      st->in_multi = false;
      curl_multi_remove_handle(multi, st->easy);
      transfers.erase(st->easy);
    }
    if (st->easy) {
      curl_easy_cleanup(st->easy);
      st->easy = nullptr;
    }
    curl_slist_free_all(st->header_list);
    st->header_list = nullptr;
    released.push_back(st);
  }

  void queue_publish(const StatePtr& st) {
    if (st->publish_queued) return;
    st->publish_queued = true;
    touched.push_back(st);
  }

  // What curl asked for while it ran: socket actions it could not be given from inside
  // a callback, a call at once. A few rounds here; the rest on the I/O thread.
  void settle() {
    for (int round = 0; round < 64; ++round) {
      if (!pending.empty()) {
        const auto [fd, bits] = pending.front();
        pending.erase(pending.begin());
        run(fd, bits);
      } else if (run_now) {
        run_now = false;
        run(CURL_SOCKET_TIMEOUT, 0);
      } else {
        break;
      }
    }
    if (!pending.empty() || run_now) post_settle();
    for (auto& st : touched) {
      st->publish_queued = false;
      st->publish();
    }
    released.insert(released.end(), touched.begin(), touched.end());
    touched.clear();
  }

  void post_settle() {
    if (settle_posted || closed) return;
    settle_posted = true;
    asio::post(io, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->locked([&] { self->settle_posted = false; });
    });
  }

  void run(curl_socket_t fd, int bits) {
    if (closed || !multi) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, bits, &running);
    drain_messages();
    if (fd == CURL_SOCKET_TIMEOUT) return;
    // curl says nothing when what it wants is unchanged: the socket is watched again.
    if (auto it = sockets.find(fd); it != sockets.end()) watch(it->second);
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(msg->easy_handle);
      if (it == transfers.end()) continue;
      StatePtr st = it->second;
      const bool ok = msg->data.result == CURLE_OK && !st->too_big;
      std::optional<std::string> body;
      if (ok) body = std::move(st->received);
      finish(st, std::move(body), HeadError::Send);
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlDriver*>(user);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end()) {
        // Deregister now: curl may hand out the same descriptor number again at once.
        it->second->forget();
        self->sockets.erase(it);
      }
      std::erase_if(self->pending, [fd](const auto& p) { return p.first == fd; });
      return 0;
    }
    if (self->closed) return 0;
    std::shared_ptr<Socket> s;
    if (it != self->sockets.end()) {
      s = it->second;
      s->want = what;
    } else {
      try {
        s = std::make_shared<Socket>(self->io, fd);
      } catch (const std::exception&) {
        return -1;
      }
      self->sockets.emplace(fd, s);
      s->want = what;
      // A connection just begun: a server close by has usually taken it by the time
      // curl is back, so curl is given one more go at it, with events unknown (it looks
      // itself), before anyone waits. The thread that started the transfer then sends
      // the request too, rather than wake the I/O thread for it.
      if (what & CURL_POLL_OUT) {
        self->pending.emplace_back(fd, 0);
        return 0;  // watched once curl has had that go
      }
    }
    self->watch(s);
    return 0;
  }

  void watch(const std::shared_ptr<Socket>& s) {
    if (s->gone || closed) return;
    if ((s->want & CURL_POLL_IN) && !s->reading) start_wait(s, true);
    if ((s->want & CURL_POLL_OUT) && !s->writing) start_wait(s, false);
  }

  void start_wait(const std::shared_ptr<Socket>& s, bool in) {
    (in ? s->reading : s->writing) = true;
    s->descriptor.async_wait(
        in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        [weak = weak_from_this(), s, in](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          if (auto self = weak.lock()) self->on_ready(s, ec, in);
        });
  }

  // On the I/O thread.
  void on_ready(const std::shared_ptr<Socket>& s, boost::system::error_code ec, bool in) {
    locked([&] {
      (in ? s->reading : s->writing) = false;
      if (s->gone || closed) return;
      // A wait curl no longer asks for is let go; a later one sees the readiness.
      if (!(s->want & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;
      pending.emplace_back(s->fd,
                           ec ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    });
  }

  // curl moves its deadline on nearly every call. The armed wait is kept when it
  // would fire no later than needed; an early wake just re-arms for the real one.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<CurlDriver*>(user);
    if (self->closed) return 0;
    if (ms < 0) {
      self->deadline.reset();
      return 0;
    }
    if (ms == 0) {
      self->deadline.reset();
      self->run_now = true;
      return 0;
    }
    const auto due = Clock::now() + std::chrono::milliseconds(ms);
    self->deadline = due;
    if (self->timer_armed && self->timer->expiry() <= due) return 0;
    self->arm_timer(due);
    return 0;
  }

  void arm_timer(Clock::time_point due) {
    timer->expires_at(due);
    timer_armed = true;
    const unsigned generation = ++timer_generation;
    timer->async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      self->locked([&] {
        if (self->closed || generation != self->timer_generation) return;
        self->timer_armed = false;
        if (!self->deadline) return;
        if (*self->deadline > Clock::now()) return self->arm_timer(*self->deadline);
        self->deadline.reset();
        self->run_now = true;
      });
    });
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
      if (status >= 200 && !st->head_seen) {
        st->head_seen = Head{status, st->block_location};
        // Handed over once curl returns, so that a body that came with the head
        // is handed over with it.
        if (auto it = st->driver->transfers.find(st->easy); it != st->driver->transfers.end())
          st->driver->queue_publish(it->second);
      }
    }
    return size * n;
  }

  // The shared store checks the peer's chain. It goes in as the verify store, not the
  // context's own store: curl fills that one after this call, from a store it caches
  // per multi handle, which would put the first client's roots in every later one's.
  static CURLcode on_ssl_ctx(CURL*, void* ctx, void* user) {
    X509_STORE* roots = static_cast<const RootStore*>(user)->get();
    if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(ctx), roots) != 1)
      return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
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

  // The I/O thread's context shuts down, with its owner: every transfer ends, and the
  // tasks waiting on them are handed back to their own runtime, which lets them go.
  void shutdown() {
    std::vector<StatePtr> ended;
    {
      std::lock_guard hold(mutex);
      closed = true;
      for (auto& [fd, s] : sockets) s->forget();
      sockets.clear();
      pending.clear();
      for (auto& [easy, st] : transfers) ended.push_back(st);
      for (auto& st : ended) finish(st, std::nullopt, HeadError::Send);
      ended.insert(ended.end(), touched.begin(), touched.end());
      ended.insert(ended.end(), released.begin(), released.end());
      touched.clear();
      released.clear();
      timer.reset();
    }
  }
};

CurlShare::~CurlShare() {
  driver->soon([h = handle] { curl_share_cleanup(h); });
}

namespace {

// Owns the I/O thread's driver inside that thread's io_context.
class DriverService : public asio::execution_context::service {
 public:
  using key_type = DriverService;
  static inline asio::execution_context::id id;

  explicit DriverService(asio::execution_context& owner)
      : asio::execution_context::service(owner),
        driver_(
            std::make_shared<CurlDriver>(static_cast<asio::io_context&>(owner).get_executor())) {}
  const std::shared_ptr<CurlDriver>& driver() const { return driver_; }

 private:
  void shutdown() override { driver_->shutdown(); }
  std::shared_ptr<CurlDriver> driver_;
};

}  // namespace

bool Transfer::State::build() {
  CURL* e = curl_easy_init();
  if (!e) return false;
  easy = e;
  const Exchange& x = exchange;
  curl_slist* list = nullptr;
  for (const auto& h : x.headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  if (!x.body) list = curl_slist_append(list, "Content-Type:");
  header_list = list;

  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(x.deadline - Clock::now()).count();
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
  // Exactly the given roots: curl's built-in CA file and folder are switched off, and
  // each TLS handshake, with the server or an https proxy, takes the decoded store.
  roots = x.roots ? x.roots : RootStore::public_roots();
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlDriver::on_ssl_ctx) != CURLE_OK)
    return false;
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots.get());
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
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlDriver::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlDriver::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  return true;
}

void Transfer::State::publish() {
  std::lock_guard hold(m);
  if (!head && head_seen) head = *head_seen;
  if (resume && ready(resume_on_head)) std::move(resume).post();
}

std::shared_ptr<CurlSession> CurlSession::create(const asio::any_io_executor& ex) {
  global_init();
  auto& io = runtime::io_thread_of(ex).context();
  std::shared_ptr<CurlDriver> driver = asio::use_service<DriverService>(io).driver();
  if (!driver->multi) return nullptr;
  auto share = std::make_shared<CurlShare>();
  share->driver = driver;
  share->handle = curl_share_init();
  if (!share->handle ||
      curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return nullptr;
  return std::make_shared<CurlSession>(std::move(driver), std::move(share));
}

std::shared_ptr<Transfer> CurlSession::start(Exchange exchange) {
  auto st = std::make_shared<Transfer::State>(driver_, share_, std::move(exchange));
  return std::make_shared<Transfer>(std::move(st));
}

namespace {

bool is_ready(Transfer::State& st, bool on_head) {
  std::lock_guard hold(st.m);
  return st.ready(on_head);
}

// Suspends the caller until the state is ready for it; it resumes on its own executor.
asio::awaitable<void> wait_until_ready(Transfer::State& st, bool on_head) {
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&st, on_head](auto handler) {
        std::unique_lock hold(st.m);
        if (st.ready(on_head)) {
          hold.unlock();
          Resume(std::move(handler)).post();
          return;
        }
        st.resume = Resume(std::move(handler));
        st.resume_on_head = on_head;
      },
      asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace

Transfer::~Transfer() {
  // Finished: curl lets go of it on its own.
  if (!state_->submitted || is_ready(*state_, false)) return;
  state_->driver->abandon(state_);
}

asio::awaitable<std::variant<Head, HeadError>> Transfer::head() {
  if (!state_->submitted) {
    state_->submitted = true;
    state_->driver->submit(state_);
  }
  if (!is_ready(*state_, true)) {
    auto op = wait_until_ready(*state_, true);
    co_await std::move(op);
  }
  std::variant<Head, HeadError> head;
  {
    std::lock_guard hold(state_->m);
    head = *state_->head;
  }
  co_return head;
}

asio::awaitable<std::optional<std::string>> Transfer::body() {
  if (!state_->submitted) co_return std::nullopt;
  if (!is_ready(*state_, false)) {
    auto op = wait_until_ready(*state_, false);
    co_await std::move(op);
  }
  std::optional<std::string> body;
  {
    std::lock_guard hold(state_->m);
    body = std::move(state_->body);
  }
  co_return body;
}

}  // namespace ovik::http
