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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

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

// One row of /proc/net/tcp or tcp6 (the header and anything else fail).
bool parse_row(const char* line, bool v6, Entry& e) {
  unsigned uid = 0;
  unsigned long inode = 0;
  bool parsed;
  if (v6) {
    parsed =
        std::sscanf(
            line, " %*u: %8x%8x%8x%8x:%4x %8x%8x%8x%8x:%4x %2x %*x:%*x %*x:%*x %*x %u %*d %lu",
            &e.local[0], &e.local[1], &e.local[2], &e.local[3], &e.local_port, &e.remote[0],
            &e.remote[1], &e.remote[2], &e.remote[3], &e.remote_port, &e.state, &uid, &inode) == 13;
  } else {
    parsed =
        std::sscanf(line, " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %u %*d %lu", &e.local[0],
                    &e.local_port, &e.remote[0], &e.remote_port, &e.state, &uid, &inode) == 7;
  }
  e.family = v6 ? AF_INET6 : AF_INET;
  e.uid = uid;
  e.inode = inode;
  return parsed;
}

// Reads the table held open at `fd` afresh, row by row, until `done` answers true.
template <class Done>
Result<void> scan_table(int fd, bool v6, Done&& done) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  char buffer[16384];
  std::size_t kept = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + kept, sizeof buffer - 1 - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return {};
    const std::size_t filled = kept + static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (auto* end = static_cast<char*>(std::memchr(buffer + start, '\n', filled - start))) {
      *end = '\0';
      Entry e;
      if (parse_row(buffer + start, v6, e) && done(e)) return {};
      start = static_cast<std::size_t>(end - buffer) + 1;
    }
    kept = filled - start;
    if (kept == sizeof buffer - 1) kept = 0;  // no row is that long
    std::memmove(buffer, buffer + start, kept);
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
  auto scanned = scan_table(owners.tcp_, false, [&](const Entry& e) {
    if (is_listener(e)) uid = e.uid;
    return uid.has_value();
  });
  if (!scanned || !uid) return fail(refused);
  owners.listener_owner_ = *uid;
  return owners;
}

Result<uid_t> SocketOwners::peer_owner(int fd) {
  struct stat own {};
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::fstat(fd, &own) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return fail(os_error_text(errno));
  }
  // The accepted socket's own entry: a reset connection still queued has none, and its
  // addresses may meanwhile name a newer connection's sockets.
  const auto is_mine = [&](const Entry& e) {
    return e.inode == own.st_ino && is_live(e.state) && has_addresses(e, local, peer);
  };
  const auto is_theirs = [&](const Entry& e) {
    return is_counterpart(e) && has_addresses(e, peer, local);
  };
  std::optional<uid_t> owner;
  if (netlink_ >= 0) {
    auto mine = diag_entry(netlink_, sequence_, local, peer);
    if (!mine) return fail(std::move(mine).error());
    if (is_mine(*mine)) {
      auto theirs = diag_entry(netlink_, sequence_, peer, local);
      if (!theirs) return fail(std::move(theirs).error());
      if (is_theirs(*theirs)) owner = theirs->uid;
    }
  } else {
    bool mine = false;
    auto scanned = scan_table(tcp_, false, [&](const Entry& e) {
      mine = mine || is_mine(e);
      if (!owner && is_theirs(e)) owner = e.uid;
      return mine && owner;
    });
    if (!scanned) return fail(std::move(scanned).error());
    if (!mine) owner.reset();
    if (mine && !owner && tcp6_ >= 0) {
      scanned = scan_table(tcp6_, true, [&](const Entry& e) {
        if (is_theirs(e)) owner = e.uid;
        return owner.has_value();
      });
      if (!scanned) return fail(std::move(scanned).error());
    }
  }
  if (!owner) return fail(os_error_text(ENOENT));
  // Looked at last: for as long as the accepted socket stays live, no other socket can
  // take its counterpart's addresses, so the one found above was that counterpart.
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0)
    return fail(os_error_text(errno));
  if (!is_live(info.tcpi_state)) return fail(os_error_text(ENOENT));
  return *owner;
}

}  // namespace ovik::oauth
