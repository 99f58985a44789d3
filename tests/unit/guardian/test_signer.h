/*
 * Turns a JSON string into a signed trust::Envelope for tests. The constructor loads the private
 * key or throws, so a signer that exists has a key. Sign passes the payload bytes to SignRaw,
 * which has OpenSSL make a DER signature and repacks it as 64 fixed bytes; Sign then encodes
 * payload and signature alike.
 */
#pragma once
// Signs test documents with the development key k1 (private half in
// tests/support/keys), as the account service signs real ones: ECDSA P-256
// over SHA-256 of the payload bytes, raw r||s, URL-safe base64.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/strings.h"
#include "trust/envelope.h"

namespace vigrel::testsupport {

class TestSigner {
 public:
  TestSigner() {
    const std::string path = std::string(VIGREL_SOURCE_DIR) + "/tests/support/keys/k1.test-only.pem";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open " + path);
    key_.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    // Closed before the key is checked, so the throw below doesn't leak the file.
    std::fclose(f);
    if (!key_) throw std::runtime_error("cannot read " + path);
  }

  // The raw 64-byte r||s signature of data.
  std::string SignRaw(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    // With a null buffer, EVP_DigestSign just reports the largest size the signature can have.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
      throw std::runtime_error("sign");
    }
    std::vector<unsigned char> der(len);
    // Sets len to the real length, which can be below the first figure because DER integers vary
    // in size. The parser below therefore gets len, not der.size().
    if (EVP_DigestSign(ctx.get(), der.data(), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      throw std::runtime_error("sign");
    }
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate one.
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                              ECDSA_SIG_free);
    if (!sig) throw std::runtime_error("der signature");
    unsigned char raw[64];
    // Pads on the left with zeros: a 31-byte r gets one zero byte in front. Without the padding, s
    // would not always start at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
  }

  // The signature covers the JSON bytes themselves, not their base64 form.
  trust::Envelope Sign(const std::string& payload_json) const {
    return trust::Envelope{Base64Encode(payload_json, true, false),
                           Base64Encode(SignRaw(payload_json), true, false), "k1"};
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace vigrel::testsupport
