// Classification cost per host on the query path, heap allocations per
// plainly allowed host, and the cost of building the tables at start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/build.h"
#include "rules/list.h"
#include "rules/list_index.h"
#include "rules/rules.h"

namespace {
// Measures how long the rules take to judge a host, how many heap allocations that costs, and how
// long the tables and a large custom list take to build. Host names are fixed or generated up
// front, and each classification loop walks them in a circle against one profile. Replaced
// allocation operators feed a shared counter, which the allowed-host cases read around their
// loops. Rules must be loaded before a classification, so the benchmarks that classify begin with
// that call.
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Counts allocations from anywhere in the process, on any thread; relaxed order is enough for a
// plain tally. A zero size becomes one because malloc(0) may return null, which would be taken
// here for a lack of memory.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes straight to malloc, so an array allocation adds one to the tally and not two.
void* operator new[](std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// This and the three forms below must use free, because the replaced operators take their blocks
// from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vigrel::rules::ClassifyProfile;
using vigrel::rules::Profile;
using vigrel::rules::Settings;
using vigrel::rules::Verdict;

// Names a home network looks up all day, each allowed by the default profile.
const std::vector<std::string> kAllowed = {
    "www.google.com.",
    "mail.google.com",
    "www.wikipedia.org",
    "en.wikipedia.org",
    "upload.wikimedia.org",
    "github.com",
    "api.github.com",
    "objects.githubusercontent.com",
    "www.bbc.co.uk",
    "cdn.jsdelivr.net",
    "fonts.gstatic.com",
    "www.amazon.com",
    "s3.us-east-1.amazonaws.com",
    "www.nytimes.com",
    "static.xx.fbcdn.net",
    "i.ytimg.com",
    "www.reddit.com",
    "login.microsoftonline.com",
    "outlook.office365.com",
    "e3b0c44298fc1c149afbf4c8996fb924.cdn.cloudflare.net",
    "a23-45-67-89.deploy.static.akamaitechnologies.com",
    "r3---sn-4g5edns6.googlevideo.com",
    "time.windows.com",
    "weather.example.org",
    "news.ycombinator.com",
    "www.stackoverflow.com",
    "play.googleapis.com",
    "ocsp.digicert.com",
    "edge-chat.instagram.com",
    "a.b.c.d.e.f.g.h.i.j.cdn.example.com",
};

// The rest of a realistic mix: imitations, listed hosts, term hits, bypass
// and VPN services, addresses.
const std::vector<std::string> kOthers = {
    "paypa1-login.example",  "rnicrosoft.com",        "netfiix-billing.example", "paypal.account-verify.example",
    "www.facebook.com",      "roblox.com",            "www.tiktok.com",          "porn.example",
    "best-casino.example",   "undress-ai.example",    "dns.google",              "nordvpn.com",
    "xn--pple-43d.com",      "192.0.2.10",            "::ffff:198.51.100.7",     "microsfot-login.example",
    "target-refund.example", "www.torproject.org",    "omegle.example",          "printer.local",
};

Profile defaultProfile() { return Settings{}.Profile(""); }

void BM_ClassifyAllowed(benchmark::State& state) {
  vigrel::rules::MustLoad();
  const Profile p = defaultProfile();
  // Read once, so the clock's cost stays out of the loop and each host is judged at the same
  // moment.
  const auto now = vigrel::SystemClock().Now();
  // Warm the pattern caches, then count allocations over whole passes only.
  for (const auto& h : kAllowed) benchmark::DoNotOptimize(ClassifyProfile(h, now, "", p));
  std::size_t i = 0, hosts = 0;
  // Taken after the warm-up pass, so allocations made on first use are left out of the figure.
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    Verdict v = ClassifyProfile(kAllowed[i], now, "", p);
    benchmark::DoNotOptimize(v);
    // A blocked or flagged host takes another path and would distort the average, so it ends the
    // run with an error. The message is built only in that case and adds no allocations to a good
    // run.
    if (!v.allow || v.flag) state.SkipWithError(("not a plain allow: " + kAllowed[i]).c_str());
    if (++i == kAllowed.size()) i = 0;
    ++hosts;
  }
  // Already divided by the hosts judged, so the counter carries no averaging flag.
  state.counters["allocs_per_host"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(hosts));
}
BENCHMARK(BM_ClassifyAllowed)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ClassifyMix(benchmark::State& state) {
  vigrel::rules::MustLoad();
  const Profile p = defaultProfile();
  const auto now = vigrel::SystemClock().Now();
  // 30 allowed names followed by 20 others, so three lookups in five are plain allows.
  std::vector<std::string> mix = kAllowed;
  mix.insert(mix.end(), kOthers.begin(), kOthers.end());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ClassifyProfile(mix[i], now, "", p));
    if (++i == mix.size()) i = 0;
  }
}
BENCHMARK(BM_ClassifyMix)->Repetitions(9)->ReportAggregatesOnly(true);

// One look-alike search alone: the part that grows with the brand list.
void BM_Impersonation(benchmark::State& state) {
  vigrel::rules::MustLoad();
  std::vector<std::string> hosts;
  // Normalised ahead of the loop, so the timing covers the search alone.
  for (const auto& h : kAllowed) hosts.push_back(vigrel::rules::Normalize(h));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vigrel::rules::Impersonation(hosts[i]));
    if (++i == hosts.size()) i = 0;
  }
}
BENCHMARK(BM_Impersonation)->Repetitions(9)->ReportAggregatesOnly(true);

// A custom block list of a million names (as a school or a parent might
// import one): the index build when the profile comes into force, its
// memory, and an allowed host's classification past it.
constexpr std::size_t kBigList = 1'000'000;

// Pads to seven digits, so 765432 gives "blocked-0765432.example". Even a 20-digit index needs
// only 37 bytes with the terminator, which fits the buffer.
std::string bigName(std::size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "blocked-%07zu.example", i);
  return buf;
}

// Returns the profile without calling IndexLists, so that the build benchmark can time the
// indexing by itself.
Profile bigListProfile() {
  Profile p = defaultProfile();
  p.block.reserve(kBigList);
  for (std::size_t i = 0; i < kBigList; ++i) p.block.push_back(bigName(i));
  return p;
}

// Built on first use and shared by reference, because copying or indexing a million names for each
// repetition would swamp the setup. The index is added before the profile becomes const.
const Profile& indexedBigList() {
  static const Profile p = [] {
    Profile q = bigListProfile();
    vigrel::rules::IndexLists(q);
    return q;
  }();
  return p;
}

void BM_BigListIndexBuild(benchmark::State& state) {
  vigrel::rules::MustLoad();
  // The names are generated outside the loop; each pass builds a new index from the same unchanged
  // profile.
  const Profile p = bigListProfile();
  std::size_t bytes = 0, entries = 0;
  for (auto _ : state) {
    auto idx = vigrel::rules::ListIndex::Build(p);
    bytes = idx->MemoryBytes();
    entries = idx->Entries();
    benchmark::DoNotOptimize(idx);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(entries);
}
// Three passes per repetition are fixed here instead of letting the library pick a count for so
// slow a step.
BENCHMARK(BM_BigListIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ClassifyAllowedBigList(benchmark::State& state) {
  vigrel::rules::MustLoad();
  const Profile& p = indexedBigList();
  const auto now = vigrel::SystemClock().Now();
  for (const auto& h : kAllowed) benchmark::DoNotOptimize(ClassifyProfile(h, now, "", p));
  // Shows that the list is in force, through a subdomain of a listed name. Without this check the
  // loop could pass on a profile whose list had no effect, since it expects nothing but allowed
  // hosts.
  if (ClassifyProfile("www." + bigName(765'432), now, "", p).category != "custom") {
    state.SkipWithError("a listed name was not blocked");
  }
  std::size_t i = 0, hosts = 0;
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    Verdict v = ClassifyProfile(kAllowed[i], now, "", p);
    benchmark::DoNotOptimize(v);
    if (!v.allow || v.flag) state.SkipWithError(("not a plain allow: " + kAllowed[i]).c_str());
    if (++i == kAllowed.size()) i = 0;
    ++hosts;
  }
  state.counters["allocs_per_host"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(hosts));
}
BENCHMARK(BM_ClassifyAllowedBigList)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ClassifyBlockedBigList(benchmark::State& state) {
  vigrel::rules::MustLoad();
  const Profile& p = indexedBigList();
  const auto now = vigrel::SystemClock().Now();
  std::vector<std::string> hosts;
  // Spreads the 64 samples over the list instead of taking neighbours: indexes 0, 485863, 971726,
  // 457589 and so on. The multiplier shares no factor with 1,000,000, so no index repeats.
  for (std::size_t i = 0; i < 64; ++i) hosts.push_back("www." + bigName(i * 15'485'863 % kBigList));
  std::size_t i = 0;
  for (auto _ : state) {
    Verdict v = ClassifyProfile(hosts[i], now, "", p);
    benchmark::DoNotOptimize(v);
    // Checks the category and not just the block, so a hit from some other rule is not mistaken
    // for a list match.
    if (v.category != "custom") state.SkipWithError(("not blocked: " + hosts[i]).c_str());
    if (++i == hosts.size()) i = 0;
  }
}
BENCHMARK(BM_ClassifyBlockedBigList)->Repetitions(9)->ReportAggregatesOnly(true);

// Everything Load() builds, from the embedded bytes.
void BM_BuildTables(benchmark::State& state) {
  for (auto _ : state) {
    // Builds a separate set of tables on each pass, so the full cost is paid every time.
    auto t = vigrel::rules::BuildTables(vigrel::EmbeddedRules());
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BuildTables)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Replaces the library's standard main, because the first load has to be timed before a benchmark
// has loaded the rules.
int main(int argc, char** argv) {
  // The first load of the process, timed before anything else warmed up.
  const auto start = std::chrono::steady_clock::now();
  vigrel::rules::MustLoad();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("first Load(): %.2f ms\n", ms);
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows; whatever is left is reported and ends the program
  // with status 1 before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
