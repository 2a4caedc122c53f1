#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

#include "api/http/root_certificates.hpp"

namespace ovik::http {

namespace {

// The certificates of the text, or false (and some of them) when it does not read whole
// or holds none.
bool add_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  int added = 0;
  bool ok = infos != nullptr;
  for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
    X509* cert = sk_X509_INFO_value(infos, i)->x509;
    if (!cert) continue;
    ok = X509_STORE_add_cert(store, cert) == 1;
    ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // Nothing of this belongs to the next TLS call on the thread.
  ERR_clear_error();
  return ok && added > 0;
}

X509_STORE* new_store() {
  X509_STORE* store = X509_STORE_new();
  if (!store) throw std::bad_alloc();
  // As curl takes a CA text: an intermediate in the set is an anchor too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

std::shared_ptr<const RootStore> RootStore::from_pem(std::string_view pem) {
  X509_STORE* store = new_store();
  if (!add_certificates(store, pem)) {
    X509_STORE_free(store);
    store = new_store();
  }
  return std::make_shared<const RootStore>(store);
}

const std::shared_ptr<const RootStore>& RootStore::public_roots() {
  static const std::shared_ptr<const RootStore> roots = from_pem(public_root_certificates());
  return roots;
}

RootStore::~RootStore() {
  X509_STORE_free(store_);
}

}  // namespace ovik::http
