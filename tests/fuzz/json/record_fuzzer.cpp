// Feeds arbitrary bodies to the strict reader. Nothing may crash, and every record the
// reader accepts must write and read back to an equal record with the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/model/records.hpp"
#include "json/arguments.hpp"

namespace {

// Reads the body as a T and stops quietly when the reader refuses it. An accepted record must
// write compactly, read back equal, and write again to the very same bytes; its indented form must
// also read back equal. Any breach prints the compact text and aborts, so the fuzzer keeps the
// input.
template <class T>
void check_round_trip(std::string_view body) {
  auto first = ovik::json::read<T>(body);
  if (!first) return;
  const std::string written = ovik::json::to_compact(*first);
  auto again = ovik::json::read<T>(written);
  if (!again || !(*again == *first) || ovik::json::to_compact(*again) != written) {
    std::fprintf(stderr, "accepted record does not round-trip: %s\n", written.c_str());
    std::abort();
  }
  auto indented = ovik::json::read<T>(ovik::json::to_indented(*first));
  if (!indented || !(*indented == *first)) {
    std::fprintf(stderr, "indented record does not read back: %s\n", written.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes are viewed, not copied, and the same body is tried as each record type in turn,
  // since one input can be valid for several of them.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_round_trip<ovik::DesktopState>(body);
  check_round_trip<ovik::CreatedProjectEnvelope>(body);
  check_round_trip<ovik::DesktopEntry>(body);
  check_round_trip<ovik::ApiErrorPayload>(body);
  check_round_trip<ovik::OAuthTokenResponse>(body);

  // Bodies the argument reader accepts are queried with every getter on each key, only so that no
  // mix of type, missing key or null crashes; the results are dropped.
  if (auto args = ovik::json::Arguments::parse(body)) {
    for (const char* key : {"a", "tags", "workspaceId", "enabled"}) {
      (void)args->get<std::int64_t>(key);
      (void)args->get_optional<bool>(key);
      (void)args->get<std::vector<std::string>>(key);
      (void)args->get_optional<std::string>(key);
    }
  }
  return 0;
}
