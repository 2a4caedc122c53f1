#include "api/oauth/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/base64.hpp"

namespace ovik::oauth {

std::string random_url_token(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // A predictable verifier or state would defeat the sign-in's protection:
  // stop rather than hand one out.
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();
  std::string token = base64url_encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url_encode({digest, len});
}

}  // namespace ovik::oauth
