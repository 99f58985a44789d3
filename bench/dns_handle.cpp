// One query through the server's pipeline, answered without waiting: a
// name the built-in rules block, and an allowed name from the cache.
#include <benchmark/benchmark.h>

#include <vector>

#include "dns/server.h"
#include "dns/wire.h"
#include "rules/rules.h"

using namespace vigrel;
using namespace vigrel::dns;

namespace {

// Times the server's whole handling of one prepared query, with a stub in place of the network.
// The query bytes are built once, then handed to the same server again and again. Blocked names
// are settled by the decide hook, while the allowed name reaches the stub on the first call, made
// before timing starts.
std::vector<std::uint8_t> query(const char* name) {
  std::vector<std::uint8_t> b(512);
  Writer w(b);
  w.U16(0x4242);
  w.U16(wire::FlagRD);
  w.U16(1);
  w.U16(0);
  w.U16(0);
  w.U16(0);
  w.Bytes(Name::FromText(name).value().Bytes());
  w.U16(wire::TypeA);
  w.U16(wire::ClassIN);
  b.resize(w.Size());
  return b;
}

class Upstream final : public Exchanger {
 public:
  // Turns the query into its own answer and calls done before returning, so the caller never waits
  // on another thread or a socket.
  void Exchange(Bytes q, ExchangeDone done) override {
    // Sets the QR bit, which marks a response; the next line sets the low byte of the answer
    // count.
    q[2] |= 0x80;
    q[7] = 1;
    // One A record: name pointer to offset 12, type 1, class 1, TTL 1 * 256 + 44 = 300 seconds,
    // then four address bytes.
    Bytes rr = {0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 192, 0, 2, 1};
    q.insert(q.end(), rr.begin(), rr.end());
    done(std::move(q));
  }
  void Reset() override {}
  std::string Name() const override { return "bench"; }
};

std::unique_ptr<Server> server() {
  rules::MustLoad();
  auto settings = std::make_shared<const rules::Settings>(rules::DefaultSettings());
  ServerOptions o;
  o.make_exchanger = [](const dns::Upstream&, PinNotifier) -> Result<std::shared_ptr<Exchanger>> {
    return std::shared_ptr<Exchanger>(std::make_shared<Upstream>());
  };
  Hooks h;
  h.decide = ClassifyWith(settings);
  return std::move(*New({dns::Upstream{}}, std::move(h), o));
}

void BM_HandleBlocked(benchmark::State& st) {
  auto srv = server();
  auto q = query(st.range(0) ? "www.porn-site.example" : "x12345.clothoff.io");
  for (auto _ : st) benchmark::DoNotOptimize(srv->Handle(q, 512));
}
BENCHMARK(BM_HandleBlocked)->Arg(0)->Arg(1);

void BM_HandleCached(benchmark::State& st) {
  auto srv = server();
  auto q = query("allowed-01234.example");
  srv->Handle(q, 512);  // fills the cache
  for (auto _ : st) benchmark::DoNotOptimize(srv->Handle(q, 512));
}
BENCHMARK(BM_HandleCached);

}  // namespace

BENCHMARK_MAIN();
