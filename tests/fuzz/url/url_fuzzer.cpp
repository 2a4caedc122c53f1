// Parses arbitrary bytes, alone and against a fixed base and against the first
// parse, and checks that every href parses back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_round_trip(const ovik::Url& url) {
  const std::string href = url.href();
  const auto again = ovik::parse_url(href);
  if (!again || again->href() != href) std::abort();
  // The getters must not trip over anything the parser produced.
  (void)url.host();
  (void)url.origin();
  (void)url.search();
  (void)url.hash();
  (void)ovik::form_urlencoded_parse(url.query().value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = ovik::parse_url("https://user:pw@h.example:8080/a/b/c?q#f");
  static const auto file_base = ovik::parse_url("file:///C:/dir/file");

  const auto alone = ovik::parse_url(input);
  if (alone) check_round_trip(*alone);
  for (const auto* b : {&*base, &*file_base}) {
    const auto relative = ovik::parse_url(input, b);
    if (relative) check_round_trip(*relative);
  }
  if (alone) {
    const auto self = ovik::parse_url(input, &*alone);
    if (self) check_round_trip(*self);
  }
  // The pair list, serialised and parsed again, keeps its names and values.
  const auto pairs = ovik::form_urlencoded_parse(input);
  if (ovik::form_urlencoded_parse(ovik::form_urlencoded_serialize(pairs)) != pairs) std::abort();
  return 0;
}
