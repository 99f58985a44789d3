// The Windows side of the root-store seam: the system's "ROOT" store.
#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "net/roots.h"

namespace vigrel::net {

Status AddSystemRoots(X509_STORE* store) {
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return Failf("cannot open the system's root certificate store ({})", GetLastError());
  int n = 0;
  // Each call frees the context passed in, so the loop needs no release of its own, even on
  // continue.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c;
       c = CertEnumCertificatesInStore(sys, c)) {
    // d2i_X509 advances the pointer it is given, hence the copy. An entry OpenSSL can't parse is
    // skipped, and n counts the parsed ones.
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(store, x);
    X509_free(x);
    ++n;
  }
  CertCloseStore(sys, 0);
  if (n == 0) return Failf("the system's root certificate store is empty");
  return Ok();
}

}  // namespace vigrel::net
#endif
