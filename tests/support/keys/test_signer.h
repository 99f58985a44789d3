#pragma once
// Signs documents with the development key "k1" (k1.test-only.pem beside
// this file), the way the account service signs them. Tests only.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/strings.h"
#include "trust/envelope.h"

namespace vigrel::testsupport {

inline std::string TestKeyPath() { return std::string(VIGREL_SOURCE_DIR) + "/tests/support/keys/k1.test-only.pem"; }

// The DER ECDSA signature over SHA-256(payload), as OpenSSL makes it.
inline std::string SignDER(std::string_view payload, const std::string& key_path = TestKeyPath()) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(key_path.c_str(), "r"), &std::fclose);
  if (!f) throw std::runtime_error("cannot open " + key_path);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                     &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot read " + key_path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size()) != 1) {
    throw std::runtime_error("sign failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    throw std::runtime_error("sign failed");
  }
  sig.resize(len);
  return sig;
}

// The wire form: r||s, each 32 bytes big-endian.
inline std::string DERToRaw(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                       &ECDSA_SIG_free);
  if (!sig) throw std::runtime_error("bad DER signature");
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return raw;
}

inline std::string SignRaw(std::string_view payload) { return DERToRaw(SignDER(payload)); }

// An envelope as the account service sends it: URL-safe base64 without
// padding, key id "k1" unless told otherwise.
inline trust::Envelope Sign(std::string_view payload, std::string kid = "k1") {
  return trust::Envelope{Base64Encode(payload, true, false), Base64Encode(SignRaw(payload), true, false),
                         std::move(kid)};
}

}  // namespace vigrel::testsupport
