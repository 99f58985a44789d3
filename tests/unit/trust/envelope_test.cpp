/*
 * Checks how signed documents are opened: an envelope carries a payload, a signature and a key id,
 * and opening it yields the exact payload bytes and a small header. The tests sign sample
 * documents with a test key, damage one part at a time and compare the error, the payload and the
 * header left behind. Together they fix the order of the steps: presence, key id, payload
 * decoding, signature, header, document kind. Decoding into a caller's record comes after all of
 * these.
 */
#include "core/json.h"
#include "trust/envelope.h"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/strings.h"
#include "support/keys/test_signer.h"

using namespace vigrel;
using namespace vigrel::trust;
namespace ts = vigrel::testsupport;

namespace {

// The space before the closing brace and the extra field would not survive parsing and writing the
// JSON again, so comparing with this text proves that the payload is returned byte for byte.
const std::string kPolicy = R"({"type":"policy","issuedAt":1700000000123,"deviceId":"dev-1","extra":[1,2] })";

// Passing a null pointer makes i2d_PUBKEY allocate the buffer, which the caller must release with
// OPENSSL_free. The copy goes by length because DER may contain zero bytes.
std::string keyText(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return Base64Encode(out);
}

// EVP_PKEY_Q_keygen is variadic and its arguments depend on the type: "EC" needs a curve name,
// "ED25519" takes nothing more. A null param selects the short call.
std::string generatedKey(const char* type, const char* param) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(
      param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param) : EVP_PKEY_Q_keygen(nullptr, nullptr, type),
      &EVP_PKEY_free);
  return keyText(k.get());
}

TEST(SigningKeys, OneKeyK1AsBase64SPKI) {
  const auto& keys = SigningKeys();
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(keys.contains("k1"));
  const std::string& text = keys.at("k1");
  // An uncompressed P-256 public key takes 91 bytes in this form. Base64 turns each started group
  // of three bytes into four characters: 31 groups give 124.
  EXPECT_EQ(text.size(), 124u);
  std::string der;
  ASSERT_TRUE(Base64Decode(text, der));
  EXPECT_EQ(der.size(), 91u);
}

TEST(Open, GoodDocumentGivesExactPayloadAndHeader) {
  // The account service may pad or not; both decode to the same bytes.
  Envelope unpadded = ts::Sign(kPolicy);
  Envelope padded{Base64Encode(kPolicy, true, true), Base64Encode(ts::SignRaw(kPolicy), true, true), "k1"};
  // Padding appears only when the length is not a multiple of three. Should the sample text ever
  // reach such a length, both envelopes would be equal and the loop would test one form twice.
  ASSERT_NE(padded.payload, unpadded.payload);
  for (const Envelope& env : {unpadded, padded}) {
    Opened out;
    Status st = Open(&env, "policy", SigningKeys(), out);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(out.payload, kPolicy);
    EXPECT_EQ(out.header.type, "policy");
    EXPECT_EQ(out.header.issued_at, 1700000000123);
  }
}

// Each row breaks one step and leaves the earlier ones intact, so the error shows which check ran
// first.
TEST(Open, RefusesWithTheFirstFailingStep) {
  const std::string update = R"({"type":"update","issuedAt":42})";
  // Standard-alphabet text with "+" and "/" in it; the signature is right.
  const std::string plus = R"({"type":"policy","issuedAt":1,"n":">>>???"})";
  const std::string std_b64 = Base64Encode(plus);
  // Without one of these two characters both alphabets would encode the text alike, and the row
  // for the standard alphabet would test nothing. The same search gives the byte position expected
  // in its error.
  ASSERT_NE(std_b64.find_first_of("+/"), std::string::npos);
  const std::string not_json = "not json at all";
  Envelope good = ts::Sign(kPolicy);
  Envelope other = ts::Sign(R"({"type":"policy","issuedAt":2})");

  struct Case {
    const char* name;
    std::optional<Envelope> env;
    std::string want_text;
    // Null means that the error must match neither sentinel. An empty want_text leaves the wording
    // unchecked, and the last two fields give the header expected after the refusal.
    const Error* sentinel;
    std::string type;
    std::int64_t issued_at;
  };
  // A signature that cannot be decoded counts as one that does not verify, unlike a payload that
  // cannot be decoded, which gets its own error. Signatures are the raw 64 bytes of P-256, so a
  // DER form of the right signature is refused, and so is one cut to 63 bytes.
  std::vector<Case> cases = {
      {"absent", std::nullopt, "document is not signed", &ErrNotSigned, "", 0},
      {"empty payload", Envelope{"", good.sig, "k1"}, "document is not signed", &ErrNotSigned, "", 0},
      {"empty signature", Envelope{good.payload, "", "k1"}, "document is not signed", &ErrNotSigned, "", 0},
      {"empty key id", Envelope{good.payload, good.sig, ""}, R"(unknown signing key "")", nullptr, "", 0},
      {"other key id", Envelope{good.payload, good.sig, "k2"}, R"(unknown signing key "k2")", nullptr, "", 0},
      {"key id quoted with escapes", Envelope{good.payload, good.sig, "k1\n"}, R"(unknown signing key "k1\n")",
       nullptr, "", 0},
      {"standard alphabet payload", Envelope{std_b64, Base64Encode(ts::SignRaw(plus), true, false), "k1"},
       "payload: illegal base64 data at input byte " + std::to_string(std_b64.find_first_of("+/")), nullptr, "",
       0},
      {"DER signature", Envelope{good.payload, Base64Encode(ts::SignDER(kPolicy), true, false), "k1"},
       "signature does not verify", &ErrBadSignature, "", 0},
      {"signature of other bytes", Envelope{good.payload, other.sig, "k1"}, "signature does not verify",
       &ErrBadSignature, "", 0},
      {"signature cut short", Envelope{good.payload, Base64Encode(ts::SignRaw(kPolicy).substr(0, 63), true), "k1"},
       "signature does not verify", &ErrBadSignature, "", 0},
      {"signature not base64", Envelope{good.payload, "%%%%", "k1"}, "signature does not verify",
       &ErrBadSignature, "", 0},
      {"header only read after the signature", Envelope{ts::Sign(update).payload, good.sig, "k1"},
       "signature does not verify", &ErrBadSignature, "", 0},
      {"signed but not JSON", ts::Sign(not_json), "", nullptr, "", 0},
      {"other kind", ts::Sign(update), R"(signed document is a "update", not a "policy")", nullptr, "update", 42},
      {"kind compared exactly", ts::Sign(R"({"type":"Policy","issuedAt":7})"),
       R"(signed document is a "Policy", not a "policy")", nullptr, "Policy", 7},
      {"header field of the wrong type", ts::Sign(R"({"type":"policy","issuedAt":"soon"})"), "", nullptr,
       "policy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened out;
    // Filled beforehand so that the check below proves a refusal clears the payload. A caller that
    // ignores the status then finds no unverified text.
    out.payload = "stale";
    Status st = Open(c.env ? &*c.env : nullptr, "policy", SigningKeys(), out);
    ASSERT_FALSE(st);
    if (!c.want_text.empty()) {
      EXPECT_EQ(st.error().message(), c.want_text);
    }
    // Comparing addresses covers both directions: the expected sentinel must match and the other
    // must not.
    for (const Error* s : {&ErrNotSigned, &ErrBadSignature}) {
      EXPECT_EQ(Is(st.error(), *s), s == c.sentinel) << st.error().message();
    }
    EXPECT_EQ(out.payload, "");
    // The header stays empty until the signature has verified. After that it keeps what could be
    // read: the row of the wrong kind still reports "update" and 42, and the row with a bad
    // issuedAt keeps its type.
    EXPECT_EQ(out.header.type, c.type);
    EXPECT_EQ(out.header.issued_at, c.issued_at);
  }
}

// The envelope is good in every row and only the key varies. A well-formed ECDSA key that did not
// sign the document gives the ordinary signature error; a key that cannot be used gives a
// different one, so a broken table is not mistaken for a forged document.
TEST(Open, KeyTableProblems) {
  Envelope env = ts::Sign(kPolicy);
  std::string der;
  // The decoded key is the base for the row with trailing bytes: a parser that stopped at the end
  // of the key structure would accept the extra "x".
  ASSERT_TRUE(Base64Decode(SigningKeys().at("k1"), der));
  struct Case {
    const char* name;
    std::string key;
    std::string want;  // empty: any error that is not a sentinel
    const Error* sentinel;
  } cases[] = {
      {"another ECDSA key", generatedKey("EC", "P-256"), "signature does not verify", &ErrBadSignature},
      {"not ECDSA", generatedKey("ED25519", nullptr), "signing key is not ECDSA", nullptr},
      {"not base64", "not base64!", "", nullptr},
      {"not a public key", Base64Encode("hello, world"), "", nullptr},
      {"trailing bytes", Base64Encode(der + "x"), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened out;
    Status st = Open(&env, "policy", KeyTable{{"k1", c.key}}, out);
    ASSERT_FALSE(st);
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(Is(st.error(), ErrBadSignature), c.sentinel == &ErrBadSignature);
    EXPECT_FALSE(Is(st.error(), ErrNotSigned));
  }
}

struct Record {
  std::string device_id;
  std::int64_t issued_at = 0;
};

// VerifyInto decodes its record through this overload. Reading stops at the first error, so a bad
// deviceId leaves issued_at as it was.
Status FromJson(const Json& j, Record& r) {
  if (auto st = ReadString(j, "deviceId", r.device_id); !st) return st;
  return ReadInt(j, "issuedAt", r.issued_at);
}

TEST(Verify, DecodesTheRecordOnlyAfterOpen) {
  Envelope env = ts::Sign(kPolicy);
  Record rec;
  Header h;
  ASSERT_TRUE(VerifyInto(&env, "policy", rec, h));
  EXPECT_EQ(rec.device_id, "dev-1");
  EXPECT_EQ(rec.issued_at, 1700000000123);
  EXPECT_EQ(h.type, "policy");

  // A failing Open leaves the record alone but reports the header.
  Record untouched;
  // The signature is good and only the kind differs, so the refusal comes after the header has
  // been read.
  Status st = VerifyInto(&env, "guardian", untouched, h);
  EXPECT_EQ(st.error().message(), R"(signed document is a "policy", not a "guardian")");
  EXPECT_EQ(untouched.device_id, "");
  EXPECT_EQ(h.issued_at, 1700000000123);

  // The record's own decoding error comes back too.
  Envelope bad = ts::Sign(R"({"type":"policy","issuedAt":5,"deviceId":7})");
  st = VerifyInto(&bad, "policy", rec, h);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("deviceId"), std::string::npos) << st.error().message();
  // Opening had already succeeded when the record failed to decode, so the header holds the new
  // document's 5.
  EXPECT_EQ(h.issued_at, 5);
}

// Writing uses a fixed key order. Reading is looser: key names match in any case and unknown keys
// are ignored, but a value that is not an object is refused.
TEST(Envelope, JsonKeysAndOrder) {
  Envelope e{"cGF5", "c2ln", "k1"};
  EXPECT_EQ(EncodeJSON(ToJson(e)), R"({"payload":"cGF5","sig":"c2ln","kid":"k1"})");
  Envelope back;
  ASSERT_TRUE(FromJson(*ParseJSON(R"({"Payload":"a","SIG":"b","kid":"c","other":1})"), back));
  EXPECT_EQ(back.payload, "a");
  EXPECT_EQ(back.sig, "b");
  EXPECT_EQ(back.kid, "c");
  EXPECT_FALSE(FromJson(*ParseJSON("[1]"), back));
}

}  // namespace
