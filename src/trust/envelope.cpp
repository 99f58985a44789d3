/*
 * Opens a signed document in a fixed order: find the key by its id, parse it, decode the payload
 * and the signature, verify the one against the other, and only then read the header and compare
 * the document's type. Open does this with a key table from the caller. Verify runs Open with the
 * built-in table and hands the parsed JSON to a decode callback. The only state shared between
 * calls is that table, built on first use and not changed afterwards.
 */
#include "trust/envelope.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/build.h"
#include "core/json.h"
#include "core/strings.h"

namespace vigrel::trust {

const Error ErrNotSigned = Error::Sentinel("document is not signed");
const Error ErrBadSignature = Error::Sentinel("signature does not verify");
const Error ErrUnknownKey = Error::Sentinel("unknown signing key");

namespace {

constexpr std::size_t kSigLen = 64;  // r||s, 32 bytes each (P-256)

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool inAlphabet(char c, bool url) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // In the URL-safe form "=" is outside the alphabet, so base64Error("ab=c", true) names offset 2.
  return url ? (c == '-' || c == '_') : (c == '+' || c == '/' || c == '=');
}

// The offset named in a base64 error: the first byte outside the alphabet,
// else the end (a length that cannot be whole bytes).
Error base64Error(std::string_view text, bool url) {
  std::size_t at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Line breaks are stepped over but still counted, so the offset indexes the text as given:
    // "A", a newline and "*" give 2.
    if (text[i] == '\r' || text[i] == '\n') continue;
    if (!inAlphabet(text[i], url)) {
      at = i;
      break;
    }
  }
  return Errorf("illegal base64 data at input byte {}", at);
}

// Payload and signature: every trailing "=" goes, the rest is URL-safe
// base64 without padding, so "+" and "/" are refused.
Status decodeSigned(std::string_view text, std::string& out) {
  std::string_view body = text;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Trailing padding is already gone, so an "=" found now sits inside the text and is refused
  // before the decoder runs.
  if (body.find('=') != std::string_view::npos || !Base64Decode(body, out, true, true)) {
    out.clear();
    return Fail(base64Error(body, true));
  }
  return Ok();
}

Result<Pkey> parseKey(std::string_view text) {
  std::string der;
  if (!Base64Decode(text, der, false, false)) return Fail(base64Error(text, false));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY allocates the key, which Pkey then owns, and moves p past the bytes it consumed;
  // the next length check depends on that.
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Failf("signing key is not a valid public key");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Failf("signing key has trailing data after its public key");
  }
  // An RSA key would parse just as well, so the type is settled before verifyRS treats the
  // signature as an ECDSA pair.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Failf("signing key is not ECDSA");
  return key;
}

// The wire form is r||s; OpenSSL verifies DER, so the pair is re-encoded
// (the signed payload itself is never touched).
bool verifyRS(EVP_PKEY* key, std::string_view payload, std::string_view rs) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);

  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(rs.data());
  // Precondition: rs holds kSigLen bytes, which Open checks before calling. Bytes 0 to 31 are r
  // and 32 to 63 are s, both big-endian.
  BIGNUM* r = BN_bin2bn(raw, kSigLen / 2, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kSigLen / 2, kSigLen / 2, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed by hand on
  // this path alone. BN_free accepts null.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // The DER length varies with the numbers, up to 72 bytes when r and s each need a leading zero
  // byte, so the returned length must be passed on.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* d) { OPENSSL_free(d); });

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  // The result is 1 for a match, 0 for a mismatch and negative for other errors; comparing with 1
  // turns both kinds of failure into false.
  return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest, sizeof digest) == 1;
}

// Reads both fields even when one is of the wrong type, so the caller sees
// what could be read; the first error wins.
Status decodeHeader(std::string_view payload, Header& h) {
  auto doc = ParseJSON(payload);
  if (!doc) return Fail(doc.error());
  // A JSON null leaves the type empty, which Open then refuses for any non-empty want.
  if (doc->is_null()) return Ok();
  if (!doc->is_object()) return Failf("json: cannot unmarshal {} into a document header", doc->type_name());
  Status t = ReadString(*doc, "type", h.type);
  Status i = ReadInt(*doc, "issuedAt", h.issued_at);
  if (!t) return t;
  return i;
}

// The PEM armour around the compiled-in key is dropped; what is left is the
// base64 of the DER SubjectPublicKeyInfo.
std::string pemBody(std::string_view pem) {
  std::string out;
  for (auto line : Split(pem, "\n")) {
    line = TrimSpace(line);
    if (line.empty() || HasPrefix(line, "-----")) continue;
    out += line;
  }
  return out;
}

}  // namespace

Json ToJson(const Envelope& e) {
  Json j = Json::object();
  j["payload"] = e.payload;
  j["sig"] = e.sig;
  j["kid"] = e.kid;
  return j;
}

Status FromJson(const Json& j, Envelope& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into an envelope", j.type_name());
  // The first bad field ends the read, so fields before it may already be written to out.
  if (auto st = ReadString(j, "payload", out.payload); !st) return st;
  if (auto st = ReadString(j, "sig", out.sig); !st) return st;
  return ReadString(j, "kid", out.kid);
}

const KeyTable& SigningKeys() {
  static const KeyTable keys{{"k1", pemBody(EmbeddedSigningKeyK1())}};
  return keys;
}

Status Open(const Envelope* env, std::string_view want, const KeyTable& keys, Opened& out) {
  out = Opened{};
  if (!env || env->payload.empty() || env->sig.empty()) return Fail(ErrNotSigned);

  auto it = keys.find(env->kid);
  // The signature does not cover kid; it only chooses among keys already in the table.
  if (it == keys.end()) return Fail(WrapAs(ErrUnknownKey, fmt::format("unknown signing key {}", Quote(env->kid))));
  auto key = parseKey(it->second);
  if (!key) return Fail(key.error());

  std::string payload;
  if (auto st = decodeSigned(env->payload, payload); !st) return Fail(Wrap(st.error(), "payload"));

  std::string rs;
  // Bad base64 and a wrong length both count as a bad signature. The length test also guards the
  // fixed-size reads in verifyRS.
  if (!decodeSigned(env->sig, rs) || rs.size() != kSigLen) return Fail(ErrBadSignature);
  if (!verifyRS(key->get(), payload, rs)) return Fail(ErrBadSignature);

  if (auto st = decodeHeader(payload, out.header); !st) return st;
  // A good signature alone does not say what the document is for: a signed "policy" must not pass
  // where an "uninstall" is wanted.
  if (out.header.type != want) {
    return Failf("signed document is a {}, not a {}", Quote(out.header.type), Quote(want));
  }
  // Filled last, so each failing return above leaves out.payload empty.
  out.payload = std::move(payload);
  return Ok();
}

Status Verify(const Envelope* env, std::string_view want, Header& header, const DecodeFn& decode) {
  Opened opened;
  Status st = Open(env, want, SigningKeys(), opened);
  // Copied before the status is tested, so the caller gets the header on failure too.
  header = opened.header;
  if (!st) return st;
  auto doc = ParseJSON(opened.payload);
  if (!doc) return Fail(doc.error());
  return decode(*doc);
}

}  // namespace vigrel::trust
