#pragma once
// A confined desktop's seccomp filter, for the calling thread and whatever it starts
// afterwards (threads and processes); other threads of the process stay as they were.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#include <utility>

namespace ovik::testing {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Refuses socket(AF_NETLINK, ...) with EPERM, and with `files` also every open of a
// file (so /proc cannot be read either). Answers whether the filter is in place.
inline bool refuse_netlink(bool files = false) {
  constexpr auto kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, files ? SYS_openat : ~0U, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      // The first argument's low word (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                           const_cast<sock_filter*>(filter)};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, 0) < 0 && errno == EPERM;
}

// Runs `f` on a thread of its own under `refuse_netlink(files)`, and waits for it.
template <class F>
bool run_with_netlink_refused(F&& f, bool files = false) {
  bool refused = false;
  std::thread confined([&] {
    refused = refuse_netlink(files);
    if (refused) std::forward<F>(f)();
  });
  confined.join();
  return refused;
}

}  // namespace ovik::testing
