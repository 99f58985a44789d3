// The signed documents past their signature: the input is signed with the
// test key, so the decoders behind the check see arbitrary payloads. The
// first byte picks the document (device policy, guardian policy, uninstall
// approval, update manifest) or, for the last choice, the bytes are an
// envelope record themselves (as stored in config.json and guardian.json).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/account.h"
#include "config/config.h"
#include "guardian/guardian.h"
#include "rules/rules.h"
#include "support/keys/test_signer.h"
#include "trust/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vigrel;
  if (size < 1) return 0;
  static bool loaded = (rules::MustLoad(), true);
  (void)loaded;
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const int kind = data[0] % 5;
  if (kind == 4) {
    auto doc = ParseJSON(payload);
    if (!doc) return 0;
    trust::Envelope env;
    if (!trust::FromJson(*doc, env)) return 0;
    trust::Opened opened;
    if (trust::Open(&env, "policy", trust::SigningKeys(), opened)) std::abort();  // never signed by k1
    return 0;
  }
  trust::Envelope env = testsupport::Sign(payload);
  switch (kind) {
    case 0: {
      config::Config c;
      c.device_id = "dev-1";
      if (auto p = c.AcceptPolicy(env)) {
        (void)c.EffectiveSettings();
        if (!c.Encode()) std::abort();
      }
      break;
    }
    case 1: {
      if (auto g = guardian::Verify(env, "dev-1"); g && !g->policy) std::abort();
      break;
    }
    case 2: {
      account::UninstallApproval a;
      trust::Header h;
      (void)trust::VerifyInto(&env, "uninstall", a, h);
      break;
    }
    default: {
      account::Update u;
      trust::Header h;
      (void)trust::VerifyInto(&env, "update", u, h);
    }
  }
  return 0;
}
