#include "api/oauth/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.hpp"

namespace ovik::oauth {

namespace {

// One socket as the kernel's tables show it: addresses as stored, ports in host order.
struct Entry {
  int family = 0;
  std::uint32_t local[4] = {}, remote[4] = {};
  unsigned local_port = 0, remote_port = 0, state = 0;
  uid_t uid = 0;
  ino_t inode = 0;
};

// A dual-stack socket connected to an IPv4 address shows the address's IPv4-mapped form.
bool same_address(int family, const std::uint32_t (&words)[4], unsigned port,
                  const sockaddr_in& address) {
  if (port != ntohs(address.sin_port)) return false;
  if (family == AF_INET) return words[0] == address.sin_addr.s_addr;
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) &&
         words[3] == address.sin_addr.s_addr;
}

bool has_addresses(const Entry& e, const sockaddr_in& local, const sockaddr_in& remote) {
  return same_address(e.family, e.local, e.local_port, local) &&
         same_address(e.family, e.remote, e.remote_port, remote);
}

// The kernel's exact lookup of one socket; it may offer another in its place (a
// listener on the same port), so the caller checks what it got.
Result<Entry> diag_entry(int fd, unsigned& sequence, const sockaddr_in& local,
                         const sockaddr_in& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = local.sin_port;
  request.body.id.idiag_src[0] = local.sin_addr.s_addr;
  request.body.id.idiag_dport = remote.sin_port;
  request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fail(os_error_text(errno));
  }
  // The kernel answers while handling the request, so the answer is already queued.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    nlmsghdr header;
    if (static_cast<std::size_t>(n) < sizeof header) return fail(os_error_text(EPROTO));
    std::memcpy(&header, answer, sizeof header);
    if (header.nlmsg_seq != sequence) continue;  // left over from an earlier question
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (static_cast<std::size_t>(n) >= NLMSG_LENGTH(sizeof error)) {
        std::memcpy(&error, NLMSG_DATA(answer), sizeof error);
      }
      return fail(os_error_text(error.error < 0 ? -error.error : EPROTO));
    }
    inet_diag_msg found{};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof found)) {
      return fail(os_error_text(EPROTO));
    }
    std::memcpy(&found, NLMSG_DATA(answer), sizeof found);
    Entry e;
    e.family = found.idiag_family;
    std::memcpy(e.local, found.id.idiag_src, sizeof e.local);
    std::memcpy(e.remote, found.id.idiag_dst, sizeof e.remote);
    e.local_port = ntohs(found.id.idiag_sport);
    e.remote_port = ntohs(found.id.idiag_dport);
    e.state = found.idiag_state;
    e.uid = found.idiag_uid;
    e.inode = found.idiag_inode;
    return e;
  }
}

// Reads one row of /proc/net/tcp or tcp6 in two steps, so that the many rows of other
// sockets cost little: first the addresses, then, for a row of interest, the rest.
class Row {
 public:
  Row(std::string_view line, bool v6) : line_(line), v6_(v6) {}

  // "  sl: LOCAL:PORT REMOTE:PORT"; the header and anything else fail.
  bool addresses(Entry& e) {
    e.family = v6_ ? AF_INET6 : AF_INET;
    return blanks() && digits() && literal(':') && blanks() && address(e.local, e.local_port) &&
           blanks() && address(e.remote, e.remote_port);
  }

  // " ST TX:RX TR:WHEN RETRANSMITS UID TIMEOUT INODE".
  bool rest(Entry& e) {
    std::uint32_t state = 0;
    unsigned long uid = 0, inode = 0;
    if (!(blanks() && hex(state, 2) && blanks() && word() && blanks() && word() && blanks() &&
          word() && blanks() && decimal(uid) && blanks() && word() && blanks() && decimal(inode)))
      return false;
    e.state = state;
    e.uid = static_cast<uid_t>(uid);
    e.inode = static_cast<ino_t>(inode);
    return true;
  }

 private:
  bool address(std::uint32_t (&words)[4], unsigned& port) {
    for (int i = 0; i < (v6_ ? 4 : 1); ++i) {
      if (!hex(words[i], 8)) return false;
    }
    std::uint32_t p = 0;
    if (!literal(':') || !hex(p, 4)) return false;
    port = p;
    return true;
  }
  bool blanks() {
    while (at_ < line_.size() && line_[at_] == ' ') ++at_;
    return at_ < line_.size();
  }
  bool literal(char c) {
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }
  // One to `most` hexadecimal digits.
  bool hex(std::uint32_t& out, int most) {
    out = 0;
    int n = 0;
    for (; n < most && at_ < line_.size(); ++n, ++at_) {
      const char c = line_[at_];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
      if (v < 0) break;
      out = out << 4 | static_cast<std::uint32_t>(v);
    }
    return n > 0;
  }
  bool decimal(unsigned long& out) {
    out = 0;
    const std::size_t from = at_;
    for (; at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9'; ++at_)
      out = out * 10 + static_cast<unsigned long>(line_[at_] - '0');
    return at_ > from;
  }
  bool digits() {
    unsigned long ignored;
    return decimal(ignored);
  }
  bool word() {
    const std::size_t from = at_;
    while (at_ < line_.size() && line_[at_] != ' ') ++at_;
    return at_ > from;
  }

  std::string_view line_;
  bool v6_;
  std::size_t at_ = 0;
};

// Reads the table held open at `fd` afresh and hands it over line by line, until `done`
// answers true.
template <class Done>
Result<void> scan_table(int fd, Done&& done) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  // Large reads: the kernel fills each one whole, and a big table takes few calls.
  constexpr std::size_t kSize = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(kSize);
  std::size_t kept = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get() + kept, kSize - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
    const std::size_t filled = kept + static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (auto* end =
               static_cast<char*>(std::memchr(buffer.get() + start, '\n', filled - start))) {
      const auto at = static_cast<std::size_t>(end - buffer.get());
      if (done(std::string_view(buffer.get() + start, at - start))) return {};
      start = at + 1;
    }
    kept = filled - start;
    if (kept == kSize) kept = 0;  // no row is that long
    std::memmove(buffer.get(), buffer.get() + start, kept);
  }
}

bool is_live(unsigned state) {
  return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT;
}

// The far end of a live connection, before or after it has sent its FIN; a fully closed
// socket has no inode and names no user.
bool is_counterpart(const Entry& e) {
  return e.inode != 0 &&
         (e.state == TCP_ESTABLISHED || e.state == TCP_FIN_WAIT1 || e.state == TCP_FIN_WAIT2);
}

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SocketOwners::SocketOwners(SocketOwners&& other) noexcept
    : netlink_(other.netlink_),
      sequence_(other.sequence_),
      tcp_(other.tcp_),
      tcp6_(other.tcp6_),
      listener_owner_(other.listener_owner_) {
  other.netlink_ = other.tcp_ = other.tcp6_ = -1;
}

SocketOwners::~SocketOwners() {
  close_if_open(netlink_);
  close_if_open(tcp_);
  close_if_open(tcp6_);
}

Result<SocketOwners> SocketOwners::open(int listener) {
  struct stat own {};
  sockaddr_in at{};
  socklen_t len = sizeof at;
  if (::fstat(listener, &own) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return fail(os_error_text(errno));
  }
  const auto is_listener = [&](const Entry& e) {
    return e.inode == own.st_ino && e.state == TCP_LISTEN && has_addresses(e, at, sockaddr_in{});
  };
  SocketOwners owners;
  std::string refused;
  owners.netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (owners.netlink_ < 0) {
    refused = os_error_text(errno);
  } else {
    auto found = diag_entry(owners.netlink_, owners.sequence_, at, sockaddr_in{});
    if (found && is_listener(*found)) {
      owners.listener_owner_ = found->uid;
      return owners;
    }
    refused = found ? os_error_text(ENOENT) : found.error();
    close_if_open(owners.netlink_);
  }
  owners.tcp_ = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (owners.tcp_ < 0) return fail(refused);
  owners.tcp6_ = ::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC);  // none without IPv6
  std::optional<uid_t> uid;
  auto scanned = scan_table(owners.tcp_, [&](std::string_view line) {
    Row row(line, false);
    Entry e;
    if (row.addresses(e) && row.rest(e) && is_listener(e)) uid = e.uid;
    return uid.has_value();
  });
  if (!scanned || !uid) return fail(refused);
  owners.listener_owner_ = *uid;
  return owners;
}

namespace {

// The addresses of an accepted connection and its socket's inode.
struct Accepted {
  sockaddr_in local{}, peer{};
  ino_t inode = 0;
};

Result<Accepted> accepted(int fd) {
  Accepted a;
  struct stat own {};
  socklen_t local_len = sizeof a.local, peer_len = sizeof a.peer;
  if (::fstat(fd, &own) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.peer), &peer_len) != 0) {
    return fail(os_error_text(errno));
  }
  a.inode = own.st_ino;
  return a;
}

// The accepted socket's own entry: a reset connection still queued has none, and its
// addresses may meanwhile name a newer connection's sockets.
bool is_own_entry(const Entry& e, const Accepted& a) {
  return e.inode == a.inode && is_live(e.state) && has_addresses(e, a.local, a.peer);
}

// Looked at last: for as long as the accepted socket stays live, no other socket can
// take its counterpart's addresses, so the one found before was that counterpart.
Result<uid_t> still_live(int fd, uid_t owner) {
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0)
    return fail(os_error_text(errno));
  if (!is_live(info.tcpi_state)) return fail(os_error_text(ENOENT));
  return owner;
}

}  // namespace

Result<uid_t> SocketOwners::peer_owner(int fd) {
  return std::move(peer_owners(std::span<const int>(&fd, 1)).front());
}

std::vector<Result<uid_t>> SocketOwners::peer_owners(std::span<const int> fds) {
  if (reads_tables()) return table_owners(fds);
  std::vector<Result<uid_t>> owners;
  owners.reserve(fds.size());
  for (int fd : fds) owners.push_back(diag_owner(fd));
  return owners;
}

Result<uid_t> SocketOwners::diag_owner(int fd) {
  auto a = accepted(fd);
  if (!a) return fail(std::move(a).error());
  auto mine = diag_entry(netlink_, sequence_, a->local, a->peer);
  if (!mine) return fail(std::move(mine).error());
  if (!is_own_entry(*mine, *a)) return fail(os_error_text(ENOENT));
  auto theirs = diag_entry(netlink_, sequence_, a->peer, a->local);
  if (!theirs) return fail(std::move(theirs).error());
  if (!is_counterpart(*theirs) || !has_addresses(*theirs, a->peer, a->local))
    return fail(os_error_text(ENOENT));
  return still_live(fd, theirs->uid);
}

std::vector<Result<uid_t>> SocketOwners::table_owners(std::span<const int> fds) {
  struct Lookup {
    Result<Accepted> connection;
    bool mine = false;      // its own live entry is in the table
    bool far_seen = false;  // an entry with the far end's addresses, live or not
    std::optional<uid_t> owner;
  };
  std::vector<Lookup> lookups;
  lookups.reserve(fds.size());
  for (int fd : fds) lookups.push_back({accepted(fd), false, false, std::nullopt});

  // The connections by the port of their far end, which every row of theirs shows: a
  // row's remote port for their own entries, its local port for their far ends'.
  std::vector<std::pair<unsigned, std::size_t>> by_port;
  std::vector<bool> wanted(65536);
  const auto index = [&](auto&& include) {
    by_port.clear();
    std::fill(wanted.begin(), wanted.end(), false);
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      if (!lookups[i].connection || !include(lookups[i])) continue;
      const unsigned port = ntohs(lookups[i].connection->peer.sin_port);
      by_port.emplace_back(port, i);
      wanted[port] = true;
    }
    std::sort(by_port.begin(), by_port.end());
  };
  const auto each_at = [&](unsigned port, auto&& f) {
    if (!wanted[port]) return;
    auto range = std::equal_range(by_port.begin(), by_port.end(), std::make_pair(port, 0),
                                  [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto it = range.first; it != range.second; ++it) f(lookups[it->second]);
  };
  const auto fail_all = [&](const std::string& error) {
    std::vector<Result<uid_t>> failed;
    for (std::size_t i = 0; i < lookups.size(); ++i) failed.push_back(fail(error));
    return failed;
  };

  index([](const Lookup&) { return true; });
  std::size_t settled = 0, to_settle = by_port.size();
  auto scanned = scan_table(tcp_, [&](std::string_view line) {
    Row row(line, false);
    Entry e;
    if (!row.addresses(e) || !(wanted[e.remote_port] || wanted[e.local_port]) || !row.rest(e))
      return false;
    each_at(e.remote_port, [&](Lookup& l) {
      if (l.mine || !is_own_entry(e, *l.connection)) return;
      l.mine = true;
      if (l.owner) ++settled;
    });
    each_at(e.local_port, [&](Lookup& l) {
      if (!has_addresses(e, l.connection->peer, l.connection->local)) return;
      l.far_seen = true;
      if (l.owner || !is_counterpart(e)) return;
      l.owner = e.uid;
      if (l.mine) ++settled;
    });
    return settled == to_settle;
  });
  if (!scanned) return fail_all(scanned.error());

  // A far end that tcp shows is settled there: one set of addresses names one socket
  // at a time, whichever table shows it. Only a dual-stack socket's is left to find.
  index([](const Lookup& l) { return l.mine && !l.far_seen; });
  if (!by_port.empty() && tcp6_ >= 0) {
    scanned = scan_table(tcp6_, [&](std::string_view line) {
      Row row(line, true);
      Entry e;
      if (!row.addresses(e) || !wanted[e.local_port] || !row.rest(e)) return false;
      each_at(e.local_port, [&](Lookup& l) {
        if (!l.owner && is_counterpart(e) &&
            has_addresses(e, l.connection->peer, l.connection->local))
          l.owner = e.uid;
      });
      return false;
    });
    if (!scanned) return fail_all(scanned.error());
  }

  std::vector<Result<uid_t>> owners;
  owners.reserve(lookups.size());
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    Lookup& l = lookups[i];
    if (!l.connection)
      owners.push_back(fail(std::move(l.connection).error()));
    else if (!l.mine || !l.owner)
      owners.push_back(fail(os_error_text(ENOENT)));
    else
      owners.push_back(still_live(fds[i], *l.owner));
  }
  return owners;
}

}  // namespace ovik::oauth
