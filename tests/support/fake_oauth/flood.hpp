#pragma once
// Another local user's attack on the loopback listener, for tests and benches that run
// as root: processes of uid 65534 that flood a port, in a network namespace of the
// caller's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace ovik::testing {

// A network namespace of the caller's own with loopback up, for the calling thread and
// what it starts afterwards: the socket tables then hold its sockets alone, and a flood
// leaves nothing behind for other programs. For the main thread only, since /proc/net
// shows the namespace of the process's first thread. Where the system refuses one (a
// container without the right), the shared namespace stays.
class OwnNetwork {
 public:
  OwnNetwork() {
    saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      refused_ = std::strerror(errno);
      return;
    }
    entered_ = true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (!up) refused_ = std::string("loopback not up: ") + std::strerror(errno);
    ::close(fd);
  }
  ~OwnNetwork() {
    if (entered_) (void)::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // Why the namespace is not (wholly) the caller's own, or empty.
  const std::string& refused() const { return refused_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
  std::string refused_;
};

// Drops to uid and gid 65534, with no supplementary groups.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0 && ::getuid() == 65534;
}

// Processes of another user (uid 65534) that connect to 127.0.0.1:port, send `request`
// and close, over and over, until the object ends; their closed connections pile up in
// the socket tables. Only system calls are made in them: the caller has other threads.
class AnotherUsersFlood {
 public:
  AnotherUsersFlood(int processes, std::uint16_t port, const std::string& request) {
    void* shared =
        ::mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    made_ = new (shared) Counter(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid != 0) {
        if (pid > 0) children_.push_back(pid);
        continue;
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close_range(3, ~0U, 0);
      if (!become_nobody()) ::_exit(1);
      for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          made_->fetch_add(1, std::memory_order_relaxed);
        }
        ::close(fd);
      }
    }
  }
  ~AnotherUsersFlood() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    if (made_) ::munmap(made_, sizeof(Counter));
  }
  AnotherUsersFlood(const AnotherUsersFlood&) = delete;
  AnotherUsersFlood& operator=(const AnotherUsersFlood&) = delete;

  bool started() const { return made_ != nullptr && !children_.empty(); }
  // Connections made so far.
  std::uint64_t made() const { return made_ ? made_->load(std::memory_order_relaxed) : 0; }

 private:
  using Counter = std::atomic<std::uint64_t>;
  Counter* made_ = nullptr;
  std::vector<pid_t> children_;
};

}  // namespace ovik::testing
