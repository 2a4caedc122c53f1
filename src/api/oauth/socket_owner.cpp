#include "api/oauth/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/os_error.hpp"

namespace ovik::oauth {

Result<SocketOwners> SocketOwners::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(os_error_text(errno));
  return SocketOwners(fd);
}

SocketOwners::~SocketOwners() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uid_t> SocketOwners::owner(const sockaddr_in& local, const sockaddr_in& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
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
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fail(os_error_text(errno));
  }
  // The kernel answers while handling the request, so the answer is already queued.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    nlmsghdr header;
    if (static_cast<std::size_t>(n) < sizeof header) return fail(os_error_text(EPROTO));
    std::memcpy(&header, answer, sizeof header);
    if (header.nlmsg_seq != sequence_) continue;  // left over from an earlier question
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
    // A socket that has gone (a closing entry has no inode and names no user), or one
    // the kernel offered in its place (a listener on the same port), is nobody's.
    if (found.idiag_inode == 0 || found.id.idiag_sport != local.sin_port ||
        found.id.idiag_src[0] != local.sin_addr.s_addr || found.id.idiag_dport != remote.sin_port ||
        found.id.idiag_dst[0] != remote.sin_addr.s_addr) {
      return fail(os_error_text(ENOENT));
    }
    return static_cast<uid_t>(found.idiag_uid);
  }
}

}  // namespace ovik::oauth
