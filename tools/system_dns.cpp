// vigrel-system-dns: this machine's system-DNS takeover on its own, for the
// end-to-end tests (the agent's own pass decides when it runs).
//   vigrel-system-dns apply RECORD     take over; RECORD (a file) keeps what was there
//   vigrel-system-dns applied          exit 0 when system DNS names the agent
//   vigrel-system-dns restore RECORD   put back what RECORD says
#include <cstdio>
#include <string>

#include "core/files.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace vigrel;
  const std::string verb = argc > 1 ? argv[1] : "";
  auto& dns = platform::Native().dns;
  if (verb == "applied" && argc == 2) return dns.DNSApplied() ? 0 : 1;
  if ((verb != "apply" && verb != "restore") || argc != 3) {
    std::fprintf(stderr, "usage: vigrel-system-dns apply|restore RECORD | applied\n");
    return 2;
  }
  const std::string record = ReadFile(argv[2]).value_or("");
  if (verb == "restore") {
    auto st = dns.RestoreDNS(record);
    if (!st) std::fprintf(stderr, "restore: %s\n", st.error().message().c_str());
    return st ? 0 : 1;
  }
  auto r = dns.ApplyDNS(record);
  if (auto st = WriteFileAtomic(argv[2], r.record); !st) {
    std::fprintf(stderr, "record: %s\n", st.error().message().c_str());
    return 1;
  }
  if (!r.status) std::fprintf(stderr, "apply: %s\n", r.status.error().message().c_str());
  return r.status ? 0 : 1;
}
