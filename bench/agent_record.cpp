// The agent's own cost on the path of a blocked answer: the decision (threat
// client probe, profile, classification) and the block record (limiter,
// queue, history), measured without sockets. The load run in
// bench/agent_load.py measures the same through real DNS.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/log.h"

using namespace vigrel;

namespace {

struct NoDNS final : platform::SystemDNS {
  platform::ApplyResult ApplyDNS(const std::string& p) override { return {p, Ok()}; }
  bool DNSApplied() override { return true; }
  Status RestoreDNS(const std::string&) override { return Ok(); }
  platform::Network NetworkDNS() override { return {}; }
};

struct NoMachine final : platform::Machine {
  std::string ConsoleUser() override { return ""; }
  bool Elevated() override { return true; }
  std::string HostName() override { return "bench"; }
  Status RemoveAfterExit(const std::filesystem::path&) override { return Ok(); }
  Status EnsureConfigDir(const std::filesystem::path&) override { return Ok(); }
  Status RestrictConfigDir(const std::filesystem::path&) override { return Ok(); }
};

class NoLater final : public dns::DecideLater {
 public:
  std::function<void(dns::Decision)> Defer() override {
    return [](dns::Decision) {};
  }
};

std::vector<std::string> blockedNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back((i % 2 ? "casino-" : "porn-") + std::to_string(i) + ".example");
  }
  return out;
}

// One agent without an account, in a directory of its own.
struct Fixture {
  std::filesystem::path dir;
  NoDNS dns;
  NoMachine machine;
  std::unique_ptr<agent::Agent> a;

  Fixture() {
    log::SetStderr(false);
    dir = std::filesystem::temp_directory_path() / ("vigrel-bench-agent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    agent::Options o;
    o.dir = dir;
    o.version = "bench";
    o.local_api = "off";
    agent::Deps d;
    d.system_dns = &dns;
    d.machine = &machine;
    auto r = agent::New(o, d);
    if (!r) std::abort();
    a = std::move(*r);
  }
  ~Fixture() {
    a.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecideBlocked(benchmark::State& state) {
  auto& f = fixture();
  auto names = blockedNames(1000);
  NoLater later;
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = f.a->decideAsync(names[i++ % names.size()], later);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideBlocked);

// The same names through the rules alone, for comparison: what the bare
// resolver does for them.
void BM_ClassifyBlocked(benchmark::State& state) {
  auto names = blockedNames(1000);
  auto profile = rules::DefaultSettings().Profile("");
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = rules::ClassifyProfile(names[i++ % names.size()], WallTime{}, "", profile);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ClassifyBlocked);

// Repeats of 1000 blocked names once the hour's budget is used up: the
// steady state of a busy device.
void BM_RecordRepeat(benchmark::State& state) {
  auto& f = fixture();
  auto names = blockedNames(1000);
  std::vector<records::Block> blocks;
  WallTime t = WallClock::now();
  for (const auto& n : names) {
    records::Block b;
    b.at = t;
    b.host = n;
    b.category = "adult";
    b.reason = "This site is in the adult category.";
    b.profile = "everyone";
    blocks.push_back(std::move(b));
  }
  for (auto& b : blocks) f.a->record(b);  // fills the budget
  std::size_t i = 0;
  for (auto _ : state) {
    f.a->record(blocks[i++ % blocks.size()]);
  }
}
BENCHMARK(BM_RecordRepeat);

// The limiter alone, on distinct names (the flood): its tables stay bounded.
void BM_LimiterFlood(benchmark::State& state) {
  agent::Limiter lim;
  records::Block b;
  b.at = WallClock::now();
  b.category = "adult";
  std::uint64_t n = 0;
  for (auto _ : state) {
    b.host = "flood-" + std::to_string(n++) + ".example";
    auto out = lim.Admit(b);
    benchmark::DoNotOptimize(out);
  }
  state.counters["keys"] = static_cast<double>(lim.Keys());
}
BENCHMARK(BM_LimiterFlood);

}  // namespace

BENCHMARK_MAIN();
