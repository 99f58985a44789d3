// Answer cache get and put with a realistic number of entries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "dns/cache.h"
#include "dns/wire.h"

using namespace vigrel;
using namespace vigrel::dns;

namespace {

// Times reads and writes of the DNS answer cache, using prepared text keys and one hand-built
// response that holds a single A record. The same bytes are stored under each key, since only the
// key has to differ between calls. Filling happens before the timed loops, so the read case asks
// for keys already put and the full-table case begins after 5000 puts.
std::vector<std::uint8_t> answer(const std::string& name) {
  std::vector<std::uint8_t> b(512);
  Writer w(b);
  w.U16(0);
  w.U16(wire::FlagQR | wire::FlagRD | wire::FlagRA);
  w.U16(1);
  w.U16(1);
  w.U16(0);
  w.U16(0);
  w.Bytes(Name::FromText(name).value().Bytes());
  w.U16(wire::TypeA);
  w.U16(wire::ClassIN);
  // A compression pointer: the two top bits mark it and the rest is offset 12, where the
  // question's name begins right after the header.
  w.U16(0xC00C);
  w.U16(wire::TypeA);
  w.U16(wire::ClassIN);
  w.U32(300);
  w.U16(4);
  w.U32(0xC0000201);
  b.resize(w.Size());
  return b;
}

std::vector<std::string> keys(int n) {
  std::vector<std::string> k;
  for (int i = 0; i < n; ++i) k.push_back("allowed-" + std::to_string(i) + ".example|1|1|false");
  return k;
}

void BM_CacheGet(benchmark::State& st) {
  Cache c(SystemClock());
  auto ks = keys(4000);
  auto a = answer("allowed-1.example");
  for (const auto& k : ks) c.put(k, a);
  std::vector<std::uint8_t> out;
  out.reserve(512);
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(c.get(ks[i++ % ks.size()], out));
  }
}
BENCHMARK(BM_CacheGet);

void BM_CachePut(benchmark::State& st) {
  Cache c(SystemClock());
  auto ks = keys(4000);
  auto a = answer("allowed-1.example");
  std::size_t i = 0;
  for (auto _ : st) c.put(ks[i++ % ks.size()], a);
}
BENCHMARK(BM_CachePut);

// A full table of live entries: every put sweeps it to make one place.
void BM_CachePutFull(benchmark::State& st) {
  Cache c(SystemClock());
  auto ks = keys(10000);
  auto a = answer("allowed-1.example");
  for (int i = 0; i < 5000; ++i) c.put(ks[i], a);
  // Begins past the stored keys, so the first 5000 timed puts each bring a new key.
  std::size_t i = 5000;
  for (auto _ : st) c.put(ks[i++ % ks.size()], a);
}
BENCHMARK(BM_CachePutFull);

}  // namespace

BENCHMARK_MAIN();
