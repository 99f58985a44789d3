#include "net/roots.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "core/strings.h"

namespace vigrel::net {

#if !defined(_WIN32)
Status AddSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) return Failf("cannot load the system's trusted roots");
  return Ok();
}
#endif

Status AddRootsFromFile(X509_STORE* store, const std::string& pem_file) {
  // OpenSSL's own file opening takes the UTF-8 name on every system (the C
  // library's would read it in the Windows code page).
  std::unique_ptr<BIO, int (*)(BIO*)> f(BIO_new_file(pem_file.c_str(), "r"), &BIO_free);
  if (!f) return Failf("CA file {}: cannot open", Quote(pem_file));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(f.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);  // takes its own reference
    X509_free(x);
    ++n;
  }
  if (n == 0) return Failf("CA file {}: no certificate", Quote(pem_file));
  return Ok();
}

RootStore::RootStore(std::string extra_file, bool replace_system)
    : file_(std::move(extra_file)), replace_(replace_system && !file_.empty()) {}

RootStore::~RootStore() { X509_STORE_free(store_); }

X509_STORE* RootStore::get() {
  std::call_once(once_, [this] {
    store_ = X509_STORE_new();
    if (!store_) {
      status_ = Failf("out of memory");
      return;
    }
    if (!replace_) status_ = AddSystemRoots(store_);
    if (status_ && !file_.empty()) status_ = AddRootsFromFile(store_, file_);
  });
  return store_;
}

Status RootStore::Load() {
  get();
  return status_;
}

void RootStore::Install(SSL_CTX* ctx) {
  // An empty store (nothing could be loaded) verifies nothing: the
  // connection then fails as unverified, never passes unchecked.
  if (X509_STORE* s = get()) SSL_CTX_set1_cert_store(ctx, s);
}

}  // namespace vigrel::net
