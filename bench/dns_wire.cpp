// The wire readers on the query path: header and question with the
// normalised name, and the OPT scan.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dns/wire.h"

using namespace vigrel::dns;

namespace {

// Times the parsing of a query, the scan for its UDP size and the writing of a reply, each on
// bytes prepared outside the loop. The name has capitals so that normalising has work to do, and
// the flag adds an EDNS record to the end of the message.
std::vector<std::uint8_t> query(bool edns) {
  std::vector<std::uint8_t> b(512);
  Writer w(b);
  w.U16(0x1234);
  w.U16(wire::FlagRD);
  w.U16(1);
  w.U16(0);
  w.U16(0);
  w.U16(edns ? 1 : 0);
  w.Bytes(Name::FromText("www.Blocked-12345.example.com").value().Bytes());
  w.U16(wire::TypeA);
  w.U16(wire::ClassIN);
  if (edns) {
    w.U8(0);
    w.U16(wire::TypeOPT);
    // An OPT record reuses the class field for the sender's UDP payload size, here 1232 bytes.
    w.U16(1232);
    w.U32(0);
    w.U16(0);
  }
  b.resize(w.Size());
  return b;
}

void BM_ParseQuestion(benchmark::State& st) {
  auto q = query(true);
  std::string host;
  host.reserve(256);
  for (auto _ : st) {
    // A reader moves forward as it is read, so each pass needs a new one at offset 0.
    Reader r(q);
    Header h;
    Question qq;
    ReadHeader(r, h);
    ReadQuestion(r, &qq);
    host.clear();
    AppendNormalized(qq.name, host);
    benchmark::DoNotOptimize(host.data());
  }
}
BENCHMARK(BM_ParseQuestion);

void BM_UDPLimit(benchmark::State& st) {
  auto q = query(true);
  for (auto _ : st) benchmark::DoNotOptimize(udpLimit(q));
}
BENCHMARK(BM_UDPLimit);

void BM_Reply(benchmark::State& st) {
  auto q = query(false);
  Reader r(q);
  Header h;
  Question qq;
  ReadHeader(r, h);
  ReadQuestion(r, &qq);
  std::vector<std::uint8_t> out(1024);
  Answer a;
  a.ttl = 60;
  for (auto _ : st) benchmark::DoNotOptimize(reply(h, &qq, 0, std::span(&a, 1), false, out));
}
BENCHMARK(BM_Reply);

}  // namespace

BENCHMARK_MAIN();
