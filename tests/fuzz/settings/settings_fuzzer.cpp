// Feeds arbitrary bytes to the settings reader. Nothing may crash, and every settings
// file it accepts must be written and read back to the same settings.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/state/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = ovik::visit_app_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const auto written = ovik::write_app_config(*config);
  auto again = ovik::visit_app_config(written);
  if (!again || again->server_url != config->server_url || again->token != config->token ||
      again->lang != config->lang || again->theme != config->theme) {
    std::fprintf(stderr, "settings do not round-trip: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
