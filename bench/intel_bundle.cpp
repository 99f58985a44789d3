// Threat bundle of 1,000,000 entries: parse and load time, memory per entry,
// and the cost of Category for hosts the bundle or the cache answer (with
// the number of heap allocations per call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "intel/intel.h"

namespace {

// Builds a synthetic threat bundle in memory, writes it to a directory of this process, and times
// parsing, opening and host lookups against it. A block of known names is mixed with random hashes
// so that the lookups have hosts they can find. The replaced allocation operators feed one
// counter, which the lookup benchmarks read before and after their loop. The bundle text and the
// directory are made on first use and then shared.
std::atomic<long> g_allocs{0};

}  // namespace

// Counts allocations from the whole process. The default array form calls this one, so arrays are
// counted too. A zero size becomes one because malloc(0) may return null, which would be taken
// here for a lack of memory.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vigrel;
using namespace vigrel::intel;
namespace fs = std::filesystem;

constexpr std::size_t kEntries = 1'000'000;
constexpr int kNamed = 4096;  // hosts of the bundle the Category benchmarks ask for

// Big-endian, highest byte first: be(1000000, 4) gives 00 0F 42 40.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string named(int i) { return "site-" + std::to_string(i) + ".example"; }

// kNamed entries for known names (category by index), the rest random.
const std::string& bundleFile() {
  static const std::string data = [] {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> e;
    e.reserve(kEntries);
    // Category codes run from 1 to 17: index 0 gets 1, index 16 gets 17 and index 17 starts again
    // at 1.
    for (int i = 0; i < kNamed; ++i) e.push_back({HostHash(named(i)), static_cast<std::uint8_t>(1 + i % 17)});
    // The fixed seed gives the same random entries on each run, which keeps results comparable.
    std::mt19937_64 rng(42);
    while (e.size() < kEntries) e.push_back({rng(), static_cast<std::uint8_t>(1 + rng() % 17)});
    // Puts known and random entries into one order by hash; without it the known names would all
    // sit at the front.
    std::sort(e.begin(), e.end());
    std::string out = "LVB1" + be(e.size(), 4) + be(1700000000, 4);
    out.reserve(kBundleHeader + kBundleEntry * e.size());
    for (auto [h, c] : e) {
      out += be(h, 8);
      out += static_cast<char>(c);
    }
    return out;
  }();
  return data;
}

const fs::path& benchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vigrel-bench-intel-" + std::to_string(::getpid()));
    fs::create_directories(d);
    (void)WriteFileAtomic(d / "bundle.bin", bundleFile());
    std::atexit([] { fs::remove_all(benchDir()); });
    return d;
  }();
  return dir;
}

void BM_ParseBundle(benchmark::State& state) {
  std::size_t bytes = 0, len = 0;
  for (auto _ : state) {
    // The parser consumes its input, so each pass needs a new copy, and the pause keeps that
    // copying out of the measured time.
    state.PauseTiming();
    std::string copy = bundleFile();
    state.ResumeTiming();
    auto b = ParseBundle(std::move(copy));
    if (!b) state.SkipWithError(b.error().message().c_str());
    bytes = b->MemoryBytes();
    len = b->Len();
    benchmark::DoNotOptimize(b);
  }
  state.counters["entries"] = static_cast<double>(len);
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(len);
  // What remains after the packed entries are taken off, plus the Bundle object itself.
  state.counters["overhead_bytes"] = static_cast<double>(bytes - kBundleEntry * len + sizeof(Bundle));
}
BENCHMARK(BM_ParseBundle)->Unit(benchmark::kMillisecond);

// Open(): read bundle.bin from disk (page cache) and parse it.
void BM_OpenBundle(benchmark::State& state) {
  Options o;
  o.dir = benchDir();
  for (auto _ : state) {
    Client c(o);
    c.Open();
    if (c.BundleSize() != kEntries) state.SkipWithError("bundle did not load");
  }
}
BENCHMARK(BM_OpenBundle)->Unit(benchmark::kMillisecond);

// Asks for a subdomain of each known name, so a match has to come from the parent name. With
// same_host one host is repeated, otherwise 4096 hosts take turns.
void runCategory(benchmark::State& state, Client& c, bool same_host) {
  std::vector<std::string> hosts;
  for (int i = 0; i < kNamed; ++i) hosts.push_back("www." + named(i));
  std::size_t i = 0;
  // Read after the host list is built, so that its strings are not charged to the lookups.
  long allocs_before = g_allocs.load();
  for (auto _ : state) {
    const std::string& h = same_host ? hosts[7] : hosts[i++ % hosts.size()];
    auto cat = c.Category({}, h);
    benchmark::DoNotOptimize(cat);
  }
  // The flag divides the total by the number of iterations.
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - allocs_before), benchmark::Counter::kAvgIterations);
}

// No token: the bundle alone answers, nothing goes online.
void BM_CategoryBundle(benchmark::State& state) {
  Options o;
  o.dir = benchDir();
  Client c(o);
  c.Open();
  // Makes sure that a lookup through the parent name succeeds, since a miss would time a different
  // path.
  if (c.Category({}, "www." + named(7)).empty()) state.SkipWithError("host not in bundle");
  runCategory(state, c, state.range(0) == 0);
}
BENCHMARK(BM_CategoryBundle)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

// With a token and every suffix's prefix cached: the cache settles it
// (the address is unreachable, so any lookup would show).
void BM_CategoryCache(benchmark::State& state) {
  fs::path dir = benchDir() / "cache";
  fs::create_directories(dir);
  // One hour ahead, so the cached answers do not run out during the benchmark.
  std::string x = FormatRFC3339(SystemClock().Now() + std::chrono::hours(1));
  std::string doc = "{";
  for (int i = 0; i < kNamed; ++i) {
    // Each host gives two entries, one for the full name and one for its parent, keyed by hash
    // prefix with the full hash inside.
    for (const std::string& n : {"www." + named(i), named(i)}) {
      std::uint64_t h = HostHash(n);
      // The text holds only the opening brace before the first entry, so that one gets no comma.
      if (doc.size() > 1) doc += ',';
      doc += "\"" + PrefixText(HashPrefix(h)) + "\":{\"m\":{\"" + HashText(h) + "\":\"malware\"},\"x\":\"" + x + "\"}";
    }
  }
  doc += "}";
  (void)WriteFileAtomic(dir / "lookups.json", doc);
  Options o;
  o.dir = dir;
  o.api = "http://127.0.0.1:9";
  o.token = "bench";
  Client c(o);
  c.Open();
  runCategory(state, c, state.range(0) == 0);
}
BENCHMARK(BM_CategoryCache)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HostHash(benchmark::State& state) {
  std::string h = "www.some-example-host.example.com";
  for (auto _ : state) benchmark::DoNotOptimize(HostHash(h));
}
BENCHMARK(BM_HostHash);

}  // namespace

BENCHMARK_MAIN();
