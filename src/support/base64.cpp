/*
 * Encodes bytes as base64 with OpenSSL, then drops the "=" padding and turns "+" and "/" into "-"
 * and "_".
 */
#include "support/base64.hpp"

#include <openssl/evp.h>

namespace ovik {

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

}  // namespace ovik
