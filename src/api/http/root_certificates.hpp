#pragma once
// The root certificate authorities the server certificate is checked against:
// the Mozilla set of Debian's ca-certificates, read by the build and compiled in. The
// machine's own certificate store is never consulted.
//
// Decoding a set is the costly part of a connection's TLS set-up (the compiled-in set
// takes tens of milliseconds), so a set is decoded once into a certificate store that
// every connection using it shares; OpenSSL counts the store's references.

#include <memory>
#include <string_view>

#include <openssl/types.h>

namespace ovik::http {

// PEM, one certificate after another.
std::string_view public_root_certificates();

class RootStore {
 public:
  // The certificates of a PEM text. A text that is not PEM certificates throughout
  // trusts nothing.
  static std::shared_ptr<const RootStore> from_pem(std::string_view pem);
  // The compiled-in public roots, decoded on first use.
  static const std::shared_ptr<const RootStore>& public_roots();

  explicit RootStore(X509_STORE* store) : store_(store) {}
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // A connection that takes it adds a reference of its own.
  X509_STORE* get() const { return store_; }

 private:
  X509_STORE* store_;
};

}  // namespace ovik::http
