// The account service's answers as the client decodes them: the first byte
// picks the record (policy answer, update manifest, uninstall approval), the
// rest is the body. Whatever decodes must encode again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/account.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vigrel;
  if (size < 1) return 0;
  auto doc = ParseJSONPrefix(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!doc) return 0;
  switch (data[0] % 3) {
    case 0: {
      account::PolicyResponse p;
      if (account::FromJson(*doc, p)) (void)EncodeJSON(p.guardian);
      break;
    }
    case 1: {
      account::Update u;
      (void)account::FromJson(*doc, u);
      break;
    }
    default: {
      account::UninstallApproval a;
      (void)account::FromJson(*doc, a);
    }
  }
  return 0;
}
