/*
 * Adds a key pin check to OpenSSL's certificate verification. Install registers a callback on the
 * SSL_CTX; during a handshake it leads to VerifyCert, which runs the standard verification and
 * then passes the resulting chain to CheckChain. The verifier's address is stored in the context
 * as the callback argument. A refusal is marked with one verify error code, which IsRefusal later
 * recognises.
 */
#include "trust/pins.h"

#include "core/posix.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/strings.h"

namespace vigrel::trust {

const Error ErrNotPinned =
    Error::Sentinel("certificate is not from a pinned authority (possible interception)");

namespace {

// A 32-byte digest makes ten full base64 groups and one padded group, 11 * 4 = 44 characters.
constexpr std::size_t kPinLen = 44;
static_assert(AccountPins[0].size() == kPinLen && UpstreamPins[0].size() == kPinLen);

int certVerifyCallback(X509_STORE_CTX* ctx, void* arg) {
  return static_cast<const PinVerifier*>(arg)->VerifyCert(ctx);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The name the handshake was for: the SNI we sent, else the host or
// address the chain was verified against.
std::string serverName(X509_STORE_CTX* ctx) {
  // The handshake's SSL object hangs on the store context; without one, the name comes from the
  // verify parameters below.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl) {
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) return sni;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  // Unlike the host above, this string is allocated for the caller, so it is copied and freed.
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::string out(ip);
    OPENSSL_free(ip);
    return out;
  }
  return "";
}

}  // namespace

std::string SPKIHash(X509* cert) {
  unsigned char* der = nullptr;
  // Only the public key is hashed, so a certificate reissued with the same key keeps its pin.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PinVerifier::PinVerifier(const std::vector<std::string>& pins, PinFailureFn on_failure)
    : pins_(pins.begin(), pins.end()), on_failure_(std::move(on_failure)) {}

bool PinVerifier::Pinned(X509* cert) const { return pins_.contains(SPKIHash(cert)); }

Status PinVerifier::CheckChain(stack_st_X509* verified_chain, std::string_view server_name) const {
  if (verified_chain) {
    for (int i = 0; i < sk_X509_num(verified_chain); ++i) {
      if (Pinned(sk_X509_value(verified_chain, i))) return Ok();
    }
  }
  if (on_failure_) on_failure_(server_name);
  return Fail(Refusal(server_name));
}

int PinVerifier::VerifyCert(X509_STORE_CTX* ctx) const {
  int ok = X509_verify_cert(ctx);
  // OpenSSL's own failure is returned with its error code untouched and without calling
  // on_failure_, so it stays distinct from a pin refusal.
  if (ok != 1) return ok;
  // A verify callback may have waved errors through; such a chain is not
  // verified and cannot satisfy a pin.
  stack_st_X509* chain = X509_STORE_CTX_get_error(ctx) == X509_V_OK ? X509_STORE_CTX_get0_chain(ctx) : nullptr;
  if (!CheckChain(chain, serverName(ctx))) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

void PinVerifier::Install(SSL_CTX* ctx, std::string_view host) const {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  std::string h(host);
  // An address has to be matched against the certificate's IP entries; set1_host would compare it
  // with DNS names.
  if (isIPLiteral(h)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str());
  } else {
    // A wildcard must fill its whole label: "*.host" can still match, "f*.host" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // This callback replaces OpenSSL's built-in verification entirely, which is why VerifyCert must
  // call X509_verify_cert itself.
  SSL_CTX_set_cert_verify_callback(ctx, certVerifyCallback, const_cast<PinVerifier*>(this));
}

bool PinVerifier::IsRefusal(long verify_result) { return verify_result == X509_V_ERR_APPLICATION_VERIFICATION; }

Error PinVerifier::Refusal(std::string_view server_name) {
  return WrapAs(ErrNotPinned, fmt::format("{}: {}", server_name, ErrNotPinned.message()));
}

}  // namespace vigrel::trust
