#pragma once
// Which user's process holds the far end of a loopback TCP connection, from the
// kernel's socket tables.

#include <netinet/in.h>
#include <sys/types.h>

#include <span>
#include <vector>

#include "support/result.hpp"

namespace ovik::oauth {

class SocketOwners {
 public:
  // Ready to tell the owners of the connections of `listener` (an IPv4 listener), whose
  // own owner it finds first: through sock_diag on a netlink socket, or, where that is
  // refused or unsupported (a sandbox), through /proc/net/tcp and tcp6. Their
  // descriptors stay open, so that a lookup needs none of its own when the process has
  // none to spare. Failure: the system's error text (sock_diag's) when neither works.
  static Result<SocketOwners> open(int listener);
  SocketOwners(SocketOwners&& other) noexcept;
  SocketOwners& operator=(SocketOwners&&) = delete;
  SocketOwners(const SocketOwners&) = delete;
  ~SocketOwners();

  uid_t listener_owner() const { return listener_owner_; }

  // The owner of the socket at the far end of the accepted connection `fd`. It counts
  // only while `fd` itself is live (established, or closed by the peer only) and is its
  // live counterpart: a socket with exactly the connection's addresses (IPv4, or their
  // IPv4-mapped forms for a dual-stack socket). Failure: the system's error text; a
  // connection without such a counterpart reads as "No such file or directory".
  Result<uid_t> peer_owner(int fd);

  // `peer_owner` for each of `fds`, in their order. Where the tables are read, each is
  // read once for all of them: tcp, then tcp6 only for connections whose far end tcp
  // does not show at all.
  std::vector<Result<uid_t>> peer_owners(std::span<const int> fds);

  // Whether lookups read whole tables (/proc), so that their cost grows with every
  // socket of the system and they are best made for many connections at once, away
  // from other work. Such lookups may run on any one thread at a time.
  bool reads_tables() const { return netlink_ < 0; }

 private:
  SocketOwners() = default;
  Result<uid_t> diag_owner(int fd);
  std::vector<Result<uid_t>> table_owners(std::span<const int> fds);

  int netlink_ = -1;
  unsigned sequence_ = 0;
  int tcp_ = -1, tcp6_ = -1;  // /proc/net/tcp and tcp6, where netlink is not used
  uid_t listener_owner_ = 0;
};

}  // namespace ovik::oauth
