#pragma once
// The certificate authorities a client trusts, parsed once per client and
// shared by all its connections (a connection then costs a handshake, not
// a re-read of the whole root bundle).
#include <memory>
#include <mutex>
#include <string>

#include <openssl/types.h>

#include "core/error.h"

namespace vigrel::net {

// The seam to the platform's trusted roots: adds them to store. Linux:
// OpenSSL's default file and directory (SSL_CERT_FILE and SSL_CERT_DIR
// override them). Windows: the system's root certificate store.
Status AddSystemRoots(X509_STORE* store);

// Adds every certificate of a PEM file; fails when there is none.
Status AddRootsFromFile(X509_STORE* store, const std::string& pem_file);

// A root store built on first use. Which roots: the system's and, when
// extra_file is set, its certificates too; with replace_system only the
// file's (a test's own authorities in place of the system's).
class RootStore {
 public:
  explicit RootStore(std::string extra_file = {}, bool replace_system = false);
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Loads the roots now, so a bad file shows when the client is made.
  Status Load();
  // Makes ctx verify against these roots (shared, not copied). Thread-safe.
  void Install(SSL_CTX* ctx);

 private:
  X509_STORE* get();

  const std::string file_;
  const bool replace_;
  std::once_flag once_;
  X509_STORE* store_ = nullptr;
  Status status_ = Ok();
};

}  // namespace vigrel::net
