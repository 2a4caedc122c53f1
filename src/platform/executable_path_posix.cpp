/*
 * Reads the /proc/self/exe link into a buffer that doubles until the answer fits, building the
 * string from the returned length because readlink adds no terminator.
 */
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/executable_path.hpp"
#include "support/os_error.hpp"

namespace ovik::platform {

Result<std::string> current_executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(os_error_text(errno));
    // An answer that fills the buffer may be cut short, so only a strictly shorter one is
    // accepted: 256 bytes back from 256 means retry with 512.
    if (static_cast<std::size_t>(n) < buf.size())
      return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);  // may have been cut short
  }
}

}  // namespace ovik::platform
