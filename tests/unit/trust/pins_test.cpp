/*
 * Checks certificate pinning: a connection is accepted only if ordinary chain and host checks pass
 * and a certificate of the verified chain has a pinned public key. A generated set of test
 * authorities supplies certificates and the expected key hashes, shared by the tests of one
 * fixture. The rule is tried at three levels: on a verification context, on a bare chain, and in a
 * full TLS handshake between two in-memory endpoints. A callback records refusals, which separates
 * a pin failure from an ordinary one. The last test checks the built-in pin lists against the
 * system's root store.
 */
#include "trust/pins.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/strings.h"
#include "support/tls/test_ca.h"

using namespace vigrel;
using namespace vigrel::trust;
namespace ts = vigrel::testsupport;

namespace {

// Lets unique_ptr release a certificate through OpenSSL; the default delete would be wrong for it.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads PEM certificates until none is left, so a bundle such as roots.pem works too. A file that
// is missing or holds no certificate gives an empty list, not an error.
std::vector<X509Ptr> loadCerts(const std::string& path) {
  std::vector<X509Ptr> out;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) return out;
  while (X509* x = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  return out;
}

// Gives the first certificate of the file, or null if there is none, so callers that are unsure of
// the file must test the result.
X509Ptr loadCert(const std::string& path) {
  auto certs = loadCerts(path);
  return certs.empty() ? nullptr : std::move(certs.front());
}

// The certificates are made once for the whole suite and only read by the tests. The list of
// failures belongs to each test object, so it starts empty in every test.
class PinsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before the kit writes into it, and teardown runs in the reverse
    // order.
    dir_ = new ts::TempDir;
    kit_ = new ts::TestCAKit(ts::MakeTestCAKit(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete kit_;
    delete dir_;
  }
  // An unknown name makes at() throw, so a mistyped pin name fails the test instead of giving an
  // empty pin.
  static std::string pin(const char* name) { return kit_->pins.at(name); }
  static std::string file(const char* name) { return kit_->file(name); }

  // Records every call of the failure callback.
  std::vector<std::string> failures_;
  // The callback keeps a pointer to the test object, so a verifier holding it must not outlive the
  // test. The name is copied because a string_view may not stay valid after the call.
  PinFailureFn recorder() {
    return [this](std::string_view name) { failures_.emplace_back(name); };
  }

  static ts::TempDir* dir_;
  static ts::TestCAKit* kit_;
};
ts::TempDir* PinsTest::dir_ = nullptr;
ts::TestCAKit* PinsTest::kit_ = nullptr;

TEST_F(PinsTest, SPKIHashAgreesWithAnIndependentImplementation) {
  for (const char* name : {"ca-a", "int-a", "ca-b"}) {
    auto cert = loadCert(file((std::string(name) + ".pem").c_str()));
    ASSERT_TRUE(cert);
    EXPECT_EQ(SPKIHash(cert.get()), pin(name)) << name;
  }
  auto leaf = loadCert(file("leaf-a.pem"));
  EXPECT_EQ(SPKIHash(leaf.get()), pin("server-a"));
  // A SHA-256 hash has 32 bytes, which makes 11 started groups of three and so 44 base64
  // characters.
  EXPECT_EQ(pin("server-a").size(), 44u);
}

// Standard verification of leaf (plus what the server sent) against
// trusted, then the pin check; as a TLS client runs it.
struct ChainCase {
  const char* name;
  const char* trusted;
  const char* leaf;
  std::vector<const char*> sent;  // extra certificates from the server
  std::vector<const char*> pins;
  bool accepted;
  int error;  // store error after a refusal
  // True only when the ordinary checks passed and the pins alone caused the refusal. A host or
  // trust error must not be reported as a possible interception.
  bool notified;
};

TEST_F(PinsTest, EveryCertificateOfTheVerifiedChainAndNothingElseCounts) {
  // The chain that counts is the one OpenSSL builds from leaf-a through int-a to ca-a. Sending
  // ca-b along does not put it into that chain, so its pin cannot help. In the row that trusts
  // only ca-b, verification fails before the pins matter, although two pinned certificates were
  // sent.
  std::vector<ChainCase> cases = {
      {"root pinned", "ca-a.pem", "leaf-a.pem", {"int-a.pem"}, {"ca-a"}, true, X509_V_OK, false},
      {"intermediate pinned", "ca-a.pem", "leaf-a.pem", {"int-a.pem"}, {"int-a"}, true, X509_V_OK, false},
      {"leaf pinned", "ca-a.pem", "leaf-a.pem", {"int-a.pem"}, {"server-a"}, true, X509_V_OK, false},
      {"one of several pins", "ca-a.pem", "leaf-a.pem", {"int-a.pem"}, {"ca-b", "int-a"}, true, X509_V_OK, false},
      {"trusted but not pinned", "roots.pem", "leaf-a.pem", {"int-a.pem"}, {"ca-b"}, false,
       X509_V_ERR_APPLICATION_VERIFICATION, true},
      {"pinned certificate sent but not in the chain", "roots.pem", "leaf-a.pem", {"int-a.pem", "ca-b.pem"},
       {"ca-b"}, false, X509_V_ERR_APPLICATION_VERIFICATION, true},
      {"pinned root that does not verify the chain", "ca-b.pem", "leaf-a.pem", {"int-a.pem", "ca-a.pem"},
       {"ca-a", "int-a"}, false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, false},
      {"wrong host name", "ca-a.pem", "other-a.pem", {"int-a.pem"}, {"ca-a"}, false,
       X509_V_ERR_HOSTNAME_MISMATCH, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures_.clear();
    std::vector<std::string> pins;
    for (auto p : c.pins) pins.push_back(pin(p));
    PinVerifier v(pins, recorder());

    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
    // The store takes its own reference to each root, so the loaded copies may be freed when the
    // loop ends.
    for (auto& root : loadCerts(file(c.trusted))) X509_STORE_add_cert(store.get(), root.get());
    auto leaf = loadCert(file(c.leaf));
    std::vector<X509Ptr> sent_certs;
    // This stack holds plain pointers, and sk_X509_free releases the stack but not the
    // certificates. They are owned by sent_certs, which is declared earlier and therefore
    // destroyed later.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509)* s) { sk_X509_free(s); });
    for (auto s : c.sent) {
      for (auto& x : loadCerts(file(s))) {
        // The push must come before the move, because moving leaves x empty.
        sk_X509_push(untrusted.get(), x.get());
        sent_certs.push_back(std::move(x));
      }
    }
    // Declared last so that it is freed first: the context refers to the store, the leaf and the
    // stack without owning them.
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()), 1);
    // A length of 0 tells OpenSSL to measure the name itself. The same name must later reach the
    // callback.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), "doh.test", 0);

    EXPECT_EQ(v.VerifyCert(ctx.get()) == 1, c.accepted);
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), c.error);
    EXPECT_EQ(PinVerifier::IsRefusal(X509_STORE_CTX_get_error(ctx.get())), c.notified);
    // Comparing the whole list also catches a callback that runs twice for one refusal.
    EXPECT_EQ(failures_, c.notified ? std::vector<std::string>{"doh.test"} : std::vector<std::string>{});
  }
}

TEST_F(PinsTest, RefusalNamesTheServerAndWrapsErrNotPinned) {
  // The chain built below holds only leaf-a, so a pin for ca-b matches nothing in it.
  PinVerifier v(std::vector<std::string>{pin("ca-b")});  // no callback: must not crash
  auto leaf = loadCert(file("leaf-a.pem"));
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(chain.get(), leaf.get());
  Status st = v.CheckChain(chain.get(), "doh.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "doh.test: certificate is not from a pinned authority (possible interception)");
  EXPECT_TRUE(Is(st.error(), ErrNotPinned));
  // Adding context to the error must keep its identity, since callers recognise a pin failure with
  // Is and not by its text.
  EXPECT_TRUE(Is(Wrap(st.error(), "Post \"https://doh.test/\""), ErrNotPinned));
  EXPECT_FALSE(v.CheckChain(nullptr, "doh.test"));  // no verified chain: nothing counts
}

// A full TLS handshake in memory, with the client set up by Install.
struct Handshake {
  bool ok = false;
  long verify_result = X509_V_OK;
};

// Runs client and server in one thread and returns the client's view: whether both sides finished,
// and its verification result. If the certificate files cannot be loaded, the test is marked as
// failed and the default result comes back.
Handshake handshake(const std::string& cert, const std::string& key, const std::string& trusted,
                    const std::string& host, const PinVerifier& v) {
  Handshake out;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> sctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> cctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(sctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(cctx.get(), trusted.c_str(), nullptr) != 1) {
    ADD_FAILURE() << "TLS set-up failed";
    return out;
  }
  // Must come before SSL_new, which copies the verification settings from the context into the new
  // connection.
  v.Install(cctx.get(), host);
  std::unique_ptr<SSL, void (*)(SSL*)> c(SSL_new(cctx.get()), &SSL_free);
  std::unique_ptr<SSL, void (*)(SSL*)> s(SSL_new(sctx.get()), &SSL_free);
  if (host.find_first_not_of("0123456789.") != std::string::npos) SSL_set_tlsext_host_name(c.get(), host.c_str());
  BIO *bc = nullptr, *bs = nullptr;
  // The two BIOs are joined, so what one side writes the other can read; a size of 0 selects the
  // default buffer.
  BIO_new_bio_pair(&bc, 0, &bs, 0);
  // One BIO serves for both reading and writing. The connection takes ownership of it, so SSL_free
  // releases it and nothing here may free it again.
  SSL_set_bio(c.get(), bc, bc);
  SSL_set_bio(s.get(), bs, bs);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  // Each call runs until that side needs data from the other, so the two take turns. A side that
  // has finished returns 1 again on later calls, which lets the slower one catch up. The limit of
  // 50 rounds keeps a stalled handshake from looping forever.
  for (int i = 0; i < 50; ++i) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    if (rc == 1 && rs == 1) {
      out.ok = true;
      break;
    }
    // Waiting for input or output is normal between turns. Any other client error, such as a
    // refused certificate, is final and ends the loop.
    int ec = SSL_get_error(c.get(), rc);
    if (rc != 1 && ec != SSL_ERROR_WANT_READ && ec != SSL_ERROR_WANT_WRITE) break;
  }
  // Read after success and failure alike, since this value lets the caller tell a pin refusal from
  // any other verification error.
  out.verify_result = SSL_get_verify_result(c.get());
  return out;
}

TEST_F(PinsTest, InstallChecksHostThenPinsDuringTheHandshake) {
  struct Case {
    const char* name;
    const char* server;
    const char* trusted;
    const char* host;
    std::vector<const char*> pins;
    bool ok;
    bool refused;
    // Null means that the callback must not run. In the rows that use an address, the callback
    // must be given that address in place of a host name.
    const char* notified;  // server name given to the callback, if any
  } cases[] = {
      {"pinned intermediate", "server-a", "ca-a.pem", "doh.test", {"int-a"}, true, false, nullptr},
      {"address instead of name", "server-a", "ca-a.pem", "127.0.0.1", {"ca-a"}, true, false, nullptr},
      {"other authority", "server-b", "roots.pem", "doh.test", {"ca-a"}, false, true, "doh.test"},
      {"other authority by address", "server-b", "roots.pem", "127.0.0.1", {"ca-a"}, false, true, "127.0.0.1"},
      {"name mismatch is not a pin failure", "other-a", "ca-a.pem", "doh.test", {"ca-a"}, false, false, nullptr},
      {"untrusted is not a pin failure", "server-b", "ca-a.pem", "doh.test", {"ca-b"}, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures_.clear();
    std::vector<std::string> pins;
    for (auto p : c.pins) pins.push_back(pin(p));
    PinVerifier v(pins, recorder());
    std::string base = c.server;
    Handshake h = handshake(file((base + ".pem").c_str()), file((base + ".key").c_str()), file(c.trusted), c.host, v);
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(PinVerifier::IsRefusal(h.verify_result), c.refused);
    EXPECT_EQ(failures_, c.notified ? std::vector<std::string>{c.notified} : std::vector<std::string>{});
  }
}

TEST(PinLists, FormsCountsAndTheRealAuthorities) {
  // The sets drop duplicates, so the sizes below count distinct pins. With two shared, the lists
  // of 3 and 9 name 3 + 9 - 2 = 10 different keys.
  std::set<std::string_view> account(AccountPins.begin(), AccountPins.end());
  std::set<std::string_view> upstream(UpstreamPins.begin(), UpstreamPins.end());
  EXPECT_EQ(account.size(), 3u);
  EXPECT_EQ(upstream.size(), 9u);
  int shared = 0;
  for (auto p : account) shared += upstream.contains(p);
  EXPECT_EQ(shared, 2);
  for (auto p : upstream) {
    std::string digest;
    EXPECT_EQ(p.size(), 44u);
    // The length alone would not prove a usable pin; the text must also decode to the 32 bytes of
    // a SHA-256 hash.
    EXPECT_TRUE(Base64Decode(p, digest) && digest.size() == 32) << p;
  }

  // Every pin is the key of a root the system trusts (guards against typos
  // and against a root that was retired).
  const std::filesystem::path roots = "/usr/share/ca-certificates/mozilla";
  // The skip leaves the test at this point, so the checks of form and count above still run on a
  // machine without that directory.
  if (!std::filesystem::is_directory(roots)) GTEST_SKIP() << "no system root store";
  std::set<std::string> system;
  for (const auto& e : std::filesystem::directory_iterator(roots)) {
    // Entries from which no certificate can be read are passed over, and only the first
    // certificate of a file is used.
    if (auto cert = loadCert(e.path().string())) system.insert(SPKIHash(cert.get()));
  }
  for (auto p : account) EXPECT_TRUE(system.contains(std::string(p))) << p;
  for (auto p : upstream) EXPECT_TRUE(system.contains(std::string(p))) << p;
}

}  // namespace
