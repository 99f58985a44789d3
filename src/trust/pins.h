#pragma once
// Certificate pinning for the agent's two TLS clients (the account API and
// the encrypted DNS upstreams). A pin is the standard base64 (with padding,
// 44 characters) of the SHA-256 of a certificate's DER SubjectPublicKeyInfo.
// A connection passes when any certificate of a chain that OpenSSL has
// already verified (leaf, intermediates, root) carries a pinned key.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "core/error.h"

struct stack_st_X509;  // STACK_OF(X509)

namespace vigrel::trust {

// "certificate is not from a pinned authority (possible interception)"
extern const Error ErrNotPinned;

// The roots the account service chains to.
inline constexpr std::array<std::string_view, 3> AccountPins = {
    "C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=",  // ISRG Root X1
    "diGVwiVYbubAI3RW4hB9xU8e/CH2GnkuvVFZE8zmgzI=",  // ISRG Root X2
    "++MBgDH5WGvL9Bcn5Be30cRcL0f5O+NyoXuWtQdX1aI=",  // Amazon Root CA 1
};

// The roots the filtering DNS services' certificates chain to (both
// services rotate between several public authorities).
inline constexpr std::array<std::string_view, 9> UpstreamPins = {
    "r/mIkG3eEpVdm+u/ko/cwxzOMo1bk4TyHIlByibiA5E=",  // DigiCert Global Root CA
    "i7WTqTvh0OioIruIfFR4kMPnBqrS2rdiVPl/s2uC/CY=",  // DigiCert Global Root G2
    "uUwZgwDOxcBXrQcntwu+kYFpkiVkOaezL0WYEZ3anJc=",  // DigiCert Global Root G3
    "C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=",  // ISRG Root X1
    "diGVwiVYbubAI3RW4hB9xU8e/CH2GnkuvVFZE8zmgzI=",  // ISRG Root X2
    "hxqRlPTu1bMS/0DITB1SSu0vd4u/8l8TjPgfaAp63Gc=",  // GTS Root R1
    "mEflZT5enoR1FuXLgYYGqnVEoZvmf9c2bVBpiOjYQ0c=",  // GTS Root R4
    "x4QzPSC810K5/cMjb05Qm4k3Bw5zBn4lTdO/nEW/Td4=",  // USERTrust RSA Certification Authority
    "ICGRfpgmOUXIWcQ/HXPLQTkFPEFPoDyjvH7ohhQpjzs=",  // USERTrust ECC Certification Authority
};

// The pin text of a certificate (its SPKI's SHA-256, standard base64).
std::string SPKIHash(X509* cert);

// Receives the server name when a handshake is refused for want of a pin.
// Runs on the TLS client's own thread.
using PinFailureFn = std::function<void(std::string_view server_name)>;

// The pin check. Read-only after construction, so one verifier may serve
// any number of concurrent handshakes.
class PinVerifier {
 public:
  PinVerifier(const std::vector<std::string>& pins, PinFailureFn on_failure = {});
  template <std::size_t N>
  PinVerifier(const std::array<std::string_view, N>& pins, PinFailureFn on_failure = {})
      : on_failure_(std::move(on_failure)) {
    for (auto p : pins) pins_.emplace(p);
  }

  // Whether cert's key is pinned.
  bool Pinned(X509* cert) const;

  // The check on a chain that standard verification accepted: passes when
  // any certificate in it is pinned; otherwise calls the failure callback
  // and returns "<server_name>: " + ErrNotPinned.
  Status CheckChain(stack_st_X509* verified_chain, std::string_view server_name) const;

  // OpenSSL's own verification of ctx, then (only if that succeeded) the
  // pin check on the chain it built. Certificates the peer sent that are not
  // part of that chain never count. A refusal leaves the store's error at
  // X509_V_ERR_APPLICATION_VERIFICATION.
  int VerifyCert(X509_STORE_CTX* ctx) const;

  // Sets up a client SSL_CTX (e.g. from CURLOPT_SSL_CTX_FUNCTION): peer
  // verification on, host (a name or an IP literal) checked as part of the
  // chain verification, and this pin check run after it. Renegotiation is
  // turned off so the check cannot be skipped later. The verifier must
  // outlive every connection made with ctx.
  void Install(SSL_CTX* ctx, std::string_view host) const;

  // Whether a handshake's verify result (SSL_get_verify_result, or curl's
  // CURLINFO_SSL_VERIFYRESULT) is this check's refusal.
  static bool IsRefusal(long verify_result);
  // The error a refused handshake reports: "<server_name>: " + ErrNotPinned.
  static Error Refusal(std::string_view server_name);

 private:
  std::unordered_set<std::string> pins_;
  PinFailureFn on_failure_;
};

}  // namespace vigrel::trust
