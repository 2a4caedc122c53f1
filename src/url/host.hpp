#pragma once
// Host parsing for the URL parser. Internal to the url module.

#include <optional>
#include <string>
#include <string_view>

namespace ovik::url_detail {

// Parses a host as the URL parser's host state holds it (still percent-encoded) and
// answers its serialisation: a lower-case ASCII domain, dotted IPv4, bracketed and
// compressed IPv6, or for non-special schemes an opaque host. Nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace ovik::url_detail
