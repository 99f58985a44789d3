#pragma once
// C++ side of the test CA tooling: makes a kit with testca.py (see there for
// what a kit holds) in a fresh temporary directory. Tests only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace vigrel::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with the object.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vigrel-test.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command line and returns its standard output; throws when it fails.
inline std::string RunCommand(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), &pclose);
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  int rc = pclose(p.release());
  if (rc != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

inline std::string SupportPath(const std::string& rel) {
  return std::string(VIGREL_SOURCE_DIR) + "/tests/support/" + rel;
}

struct TestCAKit {
  std::string dir;
  std::map<std::string, std::string> pins;  // "ca-a", "int-a", "server-a", "ca-b", "server-b"
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

// Writes a kit for the given server names and addresses into dir.
inline TestCAKit MakeTestCAKit(const std::string& dir, const std::vector<std::string>& names = {"doh.test"},
                               const std::vector<std::string>& ips = {"127.0.0.1"}) {
  std::string cmd = "/usr/bin/python3 '" + SupportPath("tls/testca.py") + "' kit '" + dir + "'";
  for (const auto& n : names) cmd += " --name '" + n + "'";
  for (const auto& i : ips) cmd += " --ip '" + i + "'";
  auto doc = ParseJSON(RunCommand(cmd));
  if (!doc) throw std::runtime_error("testca.py printed no JSON: " + doc.error().message());
  TestCAKit kit;
  kit.dir = (*doc)["dir"].get<std::string>();
  for (const auto& [k, v] : (*doc)["pins"].items()) kit.pins[k] = v.get<std::string>();
  return kit;
}

}  // namespace vigrel::testsupport
