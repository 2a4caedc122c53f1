#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace ovik {

// URL-safe base64 (RFC 4648 section 5) without "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace ovik
