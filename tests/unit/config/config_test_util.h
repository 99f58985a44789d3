#pragma once
// Shared bits of the configuration tests: a private temporary directory
// and signed documents made with the test key.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/json.h"
#include "support/keys/test_signer.h"
#include "trust/envelope.h"

namespace vigrel::config::testing {

// A private directory, in memory where the machine offers it: the tests
// write thousands of files and every whole-file write is synced.
class TempDir {
 public:
  TempDir() {
    std::filesystem::path base = ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm")
                                                                  : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vigrel-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadText(const std::filesystem::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

inline void WriteText(const std::filesystem::path& p, std::string_view text) {
  (void)WriteFileAtomic(p, text);
}

// A signed document of the given JSON.
inline trust::Envelope SignJson(const Json& doc) { return testsupport::Sign(EncodeJSON(doc)); }

}  // namespace vigrel::config::testing
