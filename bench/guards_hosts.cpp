// The hosts guard's two costs: the fingerprint it takes every 30 seconds
// (a 10 MB file) and a repair of a big file with the agent's own decision
// (200,000 lines, a few of them blocked).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guards/hosts.h"
#include "rules/rules.h"

using namespace vigrel;

namespace {

namespace fs = std::filesystem;

// Times the fingerprint of a hosts file on disk and the cleaning of a large hosts text in memory.
// Both inputs are generated before the timed loop; the file carries the process id in its name and
// is removed afterwards, while the text stays unchanged between passes.
void BM_Fingerprint10MB(benchmark::State& state) {
  const fs::path p = fs::temp_directory_path() / ("vigrel-bench-hosts-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the whole file is written out before it is
    // fingerprinted.
    std::ofstream out(p, std::ios::binary);
    std::string line = "10.11.12.13 host-0000000.example.org other.example.net\n";
    // Stops at the first whole line past 10 MiB: 190,651 lines of 55 bytes, or 10,485,805 bytes.
    for (std::size_t n = 0; n < (10u << 20); n += line.size()) out << line;
  }
  for (auto _ : state) benchmark::DoNotOptimize(guards::Fingerprint(p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(p)));
  fs::remove(p);
}
BENCHMARK(BM_Fingerprint10MB)->Unit(benchmark::kMillisecond);

void BM_Clean200kLines(benchmark::State& state) {
  rules::MustLoad();
  const rules::Settings settings;
  std::string text = "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n";
  for (int i = 0; i < 200'000; ++i) {
    // Tested before the comment case, so a number such as 7000, divisible by both, still gives a
    // host line. This makes 200 such lines, which also end in CRLF where the others end in LF.
    if (i % 1000 == 0) {
      text += "10.0.0." + std::to_string(i % 250) + " paypa1-login.example site-" + std::to_string(i) + ".example.org\r\n";
    } else if (i % 7 == 0) {
      text += "# a comment line " + std::to_string(i) + "\n";
    } else {
      text += "10.1." + std::to_string(i % 250) + ".1 build-" + std::to_string(i) + ".intranet.example.com # lab\n";
    }
  }
  auto remove = [&](std::string_view h) { return guards::removeHost(h, settings); };
  std::size_t changed = 0;
  for (auto _ : state) {
    auto c = guards::Clean(text, remove);
    changed = c.changed.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_Clean200kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
