// Feeds arbitrary bytes to the callback request reader, as a browser or anything else
// on the machine could send them to the loopback listener. Nothing may crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/oauth/callback_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The listener looks at no more than 4,096 bytes.
  if (size > 4096) size = 4096;
  auto request = ovik::oauth::read_callback_request(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)request;
  return 0;
}
