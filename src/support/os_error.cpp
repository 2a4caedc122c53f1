#include "support/os_error.hpp"

#include <cstring>

namespace ovik {

std::string os_error_text(int error_number) {
  char buf[256];
#ifdef _WIN32
  strerror_s(buf, sizeof buf, error_number);
  const char* text = buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
#endif
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace ovik
