#pragma once
// Signed documents. Everything the agent obeys from the account service (the
// device policy, the guardian policy, an uninstall approval, an update
// manifest) travels in one Envelope and is opened here: ECDSA P-256 over the
// SHA-256 of the exact payload bytes, then a check of the document's kind.
// Nothing here keeps state or caches a key; every function is safe to call
// from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"

namespace vigrel::trust {

// The wrapper as it is stored in config.json and sent back to the account
// service; the keys are fixed.
struct Envelope {
  std::string payload;  // "payload": the document's JSON, URL-safe base64, padding optional
  std::string sig;      // "sig": raw r||s (64 bytes), same base64 form
  std::string kid;      // "kid": selects the verification key
};

Json ToJson(const Envelope& e);
Status FromJson(const Json& j, Envelope& out);

// The two fields every signed document carries that this module reads.
struct Header {
  std::string type;            // "type": "policy", "guardian", "uninstall" or "update"
  std::int64_t issued_at = 0;  // "issuedAt": Unix milliseconds
};

// What Open hands back. On failure payload is empty and header holds what was
// read of it so far (empty and 0 when it was never decoded).
struct Opened {
  std::string payload;  // the exact signed bytes
  Header header;
};

// Key id -> the key as standard base64 (with padding) of its DER
// SubjectPublicKeyInfo. Each verification parses the key afresh.
using KeyTable = std::map<std::string, std::string, std::less<>>;

// The built-in table: exactly one key, "k1", the account service's public
// key compiled in at build time.
const KeyTable& SigningKeys();

extern const Error ErrNotSigned;     // "document is not signed"
extern const Error ErrBadSignature;  // "signature does not verify"
extern const Error ErrUnknownKey;    // "unknown signing key %q"

// Opens env (nullptr = absent) as a document of kind want, verifying its
// signature with keys. The header is looked at only after the signature has
// verified, and the payload is never re-encoded before hashing.
Status Open(const Envelope* env, std::string_view want, const KeyTable& keys, Opened& out);

// Open with SigningKeys(), then decode the payload JSON once more into the
// caller's record through decode (which should ignore unknown fields).
// header receives the type and issuedAt read (also on failure).
using DecodeFn = std::function<Status(const Json&)>;
Status Verify(const Envelope* env, std::string_view want, Header& header, const DecodeFn& decode);

// The same for a record with a FromJson(const Json&, T&) found by lookup.
template <class T>
Status VerifyInto(const Envelope* env, std::string_view want, T& record, Header& header) {
  return Verify(env, want, header, [&record](const Json& j) { return FromJson(j, record); });
}

}  // namespace vigrel::trust
