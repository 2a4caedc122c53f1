#pragma once
// PKCE (RFC 7636, method S256) and the random texts of one sign-in.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovik::oauth {

// n bytes from the secure random source as URL-safe base64 without padding.
std::string random_url_token(std::size_t n);

// URL-safe base64 without padding of the SHA-256 digest of the verifier's bytes.
std::string code_challenge_s256(std::string_view verifier);

}  // namespace ovik::oauth
