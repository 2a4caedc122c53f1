#pragma once
// The public root certificate authorities the server certificate is checked against:
// the Mozilla set of Debian's ca-certificates, read by the build and compiled in. The
// machine's own certificate store is never consulted.

#include <string_view>

namespace ovik::http {

// PEM, one certificate after another.
std::string_view public_root_certificates();

}  // namespace ovik::http
