// vigrel-dns-serve: the resolver on its own, for end-to-end tests and load
// runs before (and apart from) the agent. Everything comes from one JSON
// file:
//
//   {
//     "listen": ["127.0.0.1:0", "[::1]:0"],
//     "upstreams": [{"url": "https://doh.test:8443/dns-query",
//                    "addrs": ["127.0.0.1"], "noPin": false}],
//     "caFile": "ca.pem",            extra trusted roots (PEM)
//     "pins": ["base64 SPKI pin"],   accepted besides the built-in pins
//     "settings": { ... },           filter settings as in config.json
//     "network": {"servers": ["127.0.0.1:5353"], "searchDomains": ["home.example"]},
//     "router": false,               serve only private clients, with labels
//     "printBlocks": true,           "BLOCK <json>" per block record
//     "printAnswers": false          "ANSWER <host> <ip>..." per resolved lookup
//   }
//
// Prints "LISTEN <address>" once per listener when it is up, and runs until
// SIGINT or SIGTERM (or, with -stdin, until standard input closes).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/strings.h"
#include "dns/doh.h"
#include "dns/server.h"
#include "rules/rules.h"

using namespace vigrel;

namespace {

std::mutex outMu;

void out(const std::string& line) {
  std::lock_guard l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "vigrel-dns-serve: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, listenFlag;
  bool untilStdin = false;
  FlagSet fs("vigrel-dns-serve");
  fs.String("config", &configPath, "", "JSON file with listeners, upstreams, settings and network DNS");
  fs.String("listen", &listenFlag, "", "comma-separated addresses, instead of the file's");
  fs.Bool("stdin", &untilStdin, false, "also stop when standard input closes");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (int rc = fs.ParseOrExit(args); rc >= 0) return rc;
  if (configPath.empty()) return fail("-config is required");

  auto text = ReadFile(configPath);
  if (!text) return fail(text.error().message());
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return fail("config: not a JSON object");
  const Json& cfg = *doc;

  rules::MustLoad();
  auto settings = std::make_shared<rules::Settings>(rules::DefaultSettings());
  if (const Json* s = Field(cfg, "settings")) {
    if (auto st = rules::FromJson(*s, *settings); !st) return fail("settings: " + st.error().message());
  }
  std::shared_ptr<const rules::Settings> frozen = settings;

  std::vector<dns::Upstream> upstreams;
  if (const Json* ups = Field(cfg, "upstreams"); ups && ups->is_array()) {
    for (const auto& u : *ups) {
      dns::Upstream up;
      if (!ReadString(u, "url", up.url) || !ReadStrings(u, "addrs", up.addrs) || !ReadBool(u, "noPin", up.no_pin)) {
        return fail("config: bad upstream");
      }
      upstreams.push_back(std::move(up));
    }
  }
  dns::DoHOptions doh;
  std::vector<std::string> listen;
  auto net = std::make_shared<dns::Network>();
  bool router = false, printBlocks = false, printAnswers = false;
  if (!ReadString(cfg, "caFile", doh.extra_ca_file) || !ReadStrings(cfg, "pins", doh.extra_pins) ||
      !ReadStrings(cfg, "listen", listen) || !ReadBool(cfg, "router", router) ||
      !ReadBool(cfg, "printBlocks", printBlocks) || !ReadBool(cfg, "printAnswers", printAnswers)) {
    return fail("config: bad field");
  }
  if (const Json* n = Field(cfg, "network")) {
    if (!ReadStrings(*n, "servers", net->servers) || !ReadStrings(*n, "searchDomains", net->search_domains)) {
      return fail("config: bad network");
    }
  }
  if (!listenFlag.empty()) {
    listen.clear();
    for (auto part : Split(listenFlag, ",")) listen.emplace_back(part);
  }
  if (listen.empty()) listen = {"127.0.0.1:0"};

  dns::ServerOptions opts;
  opts.make_exchanger = [doh](const dns::Upstream& u, dns::PinNotifier notify)
      -> Result<std::shared_ptr<dns::Exchanger>> {
    auto d = dns::NewDoH(u, std::move(notify), doh);
    if (!d) return Fail(std::move(d).error());
    return std::shared_ptr<dns::Exchanger>(std::move(*d));
  };
  dns::Hooks hooks;
  hooks.decide = dns::ClassifyWith(frozen);
  if (printBlocks) hooks.on_block = [](const records::Block& b) { out("BLOCK " + EncodeJSON(records::ToJson(b))); };
  std::shared_ptr<const dns::Network> network = net;
  if (!net->servers.empty() || !net->search_domains.empty()) hooks.network = [network] { return network; };
  if (printAnswers) {
    hooks.on_answer = [](std::string_view host, std::span<const dns::IPAddr> addrs) {
      std::string line = "ANSWER " + std::string(host);
      for (const auto& a : addrs) line += " " + a.String();
      out(line);
    };
  }
  if (router) hooks.allow_client = dns::PrivateClient;
  hooks.on_pin_failure = [](std::string_view name) { out("PIN " + std::string(name)); };
  auto srv = dns::New(upstreams, std::move(hooks), opts);
  if (!srv) return fail(srv.error().message());
  dns::Server& s = **srv;

  // Signals are taken by this thread alone; the listeners never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex mu;
  int failed = 0;
  std::vector<std::jthread> listeners;
  for (const auto& addr : listen) {
    listeners.emplace_back([&, addr](std::stop_token st) {
      auto r = s.Serve(st, addr, [](std::string_view bound) { out("LISTEN " + std::string(bound)); });
      if (!r) {
        std::fprintf(stderr, "vigrel-dns-serve: cannot answer DNS on %s: %s\n", addr.c_str(),
                     r.error().message().c_str());
        std::lock_guard l(mu);
        ++failed;
        if (failed == static_cast<int>(listen.size())) kill(getpid(), SIGTERM);
      }
    });
  }
  std::jthread stdinWatch;
  if (untilStdin) {
    stdinWatch = std::jthread([] {
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
      kill(getpid(), SIGTERM);
    });
  }
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& t : listeners) t.request_stop();
  listeners.clear();
  if (stdinWatch.joinable()) stdinWatch.detach();
  std::lock_guard l(mu);
  return failed == static_cast<int>(listen.size()) ? 1 : 0;
}
