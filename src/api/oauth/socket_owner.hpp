#pragma once
// Which user owns a local TCP socket, from the kernel's socket table.

#include <netinet/in.h>
#include <sys/types.h>

#include "support/result.hpp"

namespace ovik::oauth {

// Asks through one netlink socket (sock_diag) that stays open, so that a lookup needs
// no descriptor of its own when the process has none to spare.
class SocketOwners {
 public:
  // Failure: the system's error text.
  static Result<SocketOwners> open();
  SocketOwners(SocketOwners&& other) noexcept : fd_(other.fd_), sequence_(other.sequence_) {
    other.fd_ = -1;
  }
  SocketOwners& operator=(SocketOwners&&) = delete;
  SocketOwners(const SocketOwners&) = delete;
  ~SocketOwners();

  // The owner of the socket bound to `local` and connected to `remote`; with a zero
  // `remote`, of the listening socket at `local`. Only a live socket with exactly these
  // addresses counts. Failure: the system's error text (no such socket reads as "No
  // such file or directory").
  Result<uid_t> owner(const sockaddr_in& local, const sockaddr_in& remote);

 private:
  explicit SocketOwners(int fd) : fd_(fd) {}
  int fd_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace ovik::oauth
