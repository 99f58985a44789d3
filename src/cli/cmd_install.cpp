// `install` and `connect`: putting the agent on this machine and linking it
// to an account; the executable copy, the tray and the DNS probe they use.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "cli/commands.h"
#include "core/files.h"
#include "cli/install.h"
#include "cli/permission.h"
#include "agent/status_file.h"
#include "core/build.h"
#include "core/flags.h"
#include "core/strings.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHealthName = "lumivale-vigrel-health.internal";
// With the 500 ms step this makes at most 15 seconds of pauses; each probe in between can add up
// to 2 seconds of its own.
constexpr int kWaitRounds = 30;
constexpr std::chrono::milliseconds kWaitStep{500};

std::string apiHelp() { return "Lumivale server (default https://" + std::string(SiteHost) + ")"; }

// Scheme, host and port in one case, with the scheme's port written out, so
// two spellings of one server compare equal.
std::string serverKey(std::string_view api) {
  std::string s = ToLower(TrimSpace(api));
  while (HasSuffix(s, "/")) s.pop_back();
  auto scheme_end = s.find("://");
  // Without a scheme there is no default port to add, so the trimmed, lowercased text is compared
  // as it is.
  if (scheme_end == std::string::npos) return s;
  std::string scheme = s.substr(0, scheme_end);
  std::string rest = s.substr(scheme_end + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  // An IPv6 literal contains colons without having a port: "[::1]" ends in a bracket and still
  // gets the default port, while "[::1]:8443" keeps its own.
  const bool has_port = rest.rfind(':') != std::string::npos && rest.back() != ']';
  if (!has_port) rest += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + rest;
}

// Every field zero: no switch on, every list empty.
bool settingsEmpty(const rules::Settings& s) {
  // Each switch is cleared by hand so the comparison does not depend on the defaults a new
  // Settings starts with. Comparing the JSON covers the lists along with the switches.
  rules::Settings zero;
  zero.adult = zero.gambling = zero.phishing = zero.malware = zero.insecure = zero.vpn = false;
  return rules::ToJson(s) == rules::ToJson(zero);
}


// The question section of a query for name, type A.
std::string healthQuery(std::uint16_t id) {
  // The id goes out high byte first, as DNS requires, and firstAddress checks it in the same
  // order.
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // The length is passed explicitly because the literal contains zero bytes, at which the plain
  // string constructor would stop. Together with the two id bytes this makes the 12-byte DNS
  // header.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Each label is preceded by its length: 22 for the first and 8 for "internal". With the header
  // and the 5 closing bytes the query is 49 bytes, the size that firstAddress receives as qlen.
  for (auto label : Split(kHealthName, ".")) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// The first A record's address of an answer to our query, or empty.
std::string firstAddress(std::string_view m, std::uint16_t id, std::size_t qlen) {
  // An answer repeats the question, so a datagram shorter than the query cannot be ours. The check
  // also guarantees that the count bytes read below exist, because qlen includes the 12-byte
  // header.
  if (m.size() < qlen || static_cast<unsigned char>(m[0]) != (id >> 8) ||
      static_cast<unsigned char>(m[1]) != (id & 0xff))
    return "";
  const unsigned ancount = (static_cast<unsigned char>(m[6]) << 8) | static_cast<unsigned char>(m[7]);
  std::size_t p = qlen;  // the question is echoed as sent
  for (unsigned i = 0; i < ancount; ++i) {
    // name: a pointer or labels
    while (p < m.size()) {
      // Walks over the record's owner name without decoding it. A zero byte ends the name, two set
      // top bits mark a two-byte compression pointer that also ends it, and any other value is a
      // label length to step over.
      unsigned char c = m[p];
      if (c == 0) {
        ++p;
        break;
      }
      if ((c & 0xc0) == 0xc0) {
        p += 2;
        break;
      }
      p += 1 + c;
    }
    // Ten fixed bytes follow the name: type 2, class 2, TTL 4, data length 2. That is why the
    // length is read at offset 8. A name that ran past the end of the datagram is caught here as
    // well.
    if (p + 10 > m.size()) return "";
    unsigned type = (static_cast<unsigned char>(m[p]) << 8) | static_cast<unsigned char>(m[p + 1]);
    unsigned len = (static_cast<unsigned char>(m[p + 8]) << 8) | static_cast<unsigned char>(m[p + 9]);
    p += 10;
    if (p + len > m.size()) return "";
    // Type 1 is an A record, whose data is exactly four bytes. Other records, such as a CNAME
    // ahead of the address, are skipped by their length.
    if (type == 1 && len == 4) {
      return fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(m[p]), static_cast<unsigned char>(m[p + 1]),
                         static_cast<unsigned char>(m[p + 2]), static_cast<unsigned char>(m[p + 3]));
    }
    p += len;
  }
  return "";
}

}  // namespace

// Sends one DNS query over UDP to env.probe and waits at most about 2 seconds. Every failure, from
// an unparsable address to silence, gives false, so callers can simply ask again.
bool answering(const Env& env) {
  // Our own client to the agent's port: whatever the system's resolver is
  // set to, the question is whether the agent itself answers.
  std::string host = env.probe;
  unsigned short port = 53;
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = static_cast<unsigned short>(std::atoi(host.c_str() + colon + 1));
    host = host.substr(0, colon);
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  sock.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return false;
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are not delivered to this socket.
  sock.connect({addr, port}, ec);
  if (ec) return false;
  // The low 16 bits of the clock vary from probe to probe, which helps to tell this query's answer
  // from another's.
  const auto id = static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string q = healthQuery(id);
  std::string answer;
  char buf[1500];
  // A datagram that yields no address starts another receive, so an unrelated or malformed one
  // does not end the wait. The function captures itself and the locals by reference, which works
  // because the handlers run only inside run_for below, while those locals are alive.
  std::function<void()> receive = [&] {
    sock.async_receive(asio::buffer(buf), [&](const asio::error_code& e, std::size_t n) {
      if (e) return;
      std::string a = firstAddress(std::string_view(buf, n), id, q.size());
      if (a.empty()) return receive();
      answer = a;
    });
  };
  sock.async_send(asio::buffer(q), [&](const asio::error_code& e, std::size_t) {
    if (!e) receive();
  });
  // Returns early once nothing is pending: after an accepted answer or a socket error no new
  // receive is started. Otherwise the time limit ends it and answer stays empty.
  io.run_for(std::chrono::seconds(2));
  return answer == "127.0.0.1";
}

Status copyFile(const Env& env, const fs::path& src, const fs::path& dst) {
  // On a reinstall the running program may be the installed file itself, and there is nothing to
  // copy onto itself.
  if (env.plat().machine.SameFile(src, dst)) return Ok();
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return Failf("mkdir {}: {}", PathText(dst.parent_path()), ec.message());
  // A failure to set the mode is not reported; only creating the directory and copying the file
  // decide the result.
  fs::permissions(dst.parent_path(), fs::perms(0755), ec);
  return env.plat().files.CopyFile(src, dst);
}

// Takes the tray program from the directory of the running executable, under the file name it will
// have once installed. If it is not there, nothing is printed. The other failures print a note and
// return, so a missing icon never fails the installation.
void installTray(const Env& env, const fs::path& source) {
  const fs::path tray = source.parent_path() / env.trayPath().filename();
  std::error_code ec;
  if (!fs::exists(tray, ec)) return;
  if (auto st = copyFile(env, tray, env.trayPath()); !st) {
    std::fprintf(env.err, "Note: the status icon could not be installed: %s\n", st.error().message().c_str());
    return;
  }
  if (auto st = env.plat().tray.InstallTray(env.trayPath()); !st) {
    std::fprintf(env.err, "Note: the status icon could not be set to start at sign-in: %s\n",
                 st.error().message().c_str());
    return;
  }
  std::fprintf(env.out, "The Vigrel status icon is in the menu bar or notification area (from the next sign-in on some "
                        "systems).\n");
}

// Enrols the device with the code and writes the account's token and identity to the configuration
// in dir. It loads its own copy from disk, so callers must save their changes first and must not
// save an older copy afterwards. If enrolment fails, the file is left as it was.
Status connect(const Env& env, const fs::path& dir, const std::string& code) {
  auto cfg = config::Load(dir);
  if (!cfg) return Fail(cfg.error());
  if (cfg->local_only) return Failf("Vigrel is in local-only mode; turn it off first: lumivale-vigrel local-only off");
  account::Client c;
  c.api = cfg->api;
  c.version = std::string(Version);
  c.local_only = cfg->local_only;
  c.clock = &env.clock;
  c.transport = env.transport;
#if defined(_WIN32)
  constexpr std::string_view kPlatform = "windows";
#else
  constexpr std::string_view kPlatform = "linux";
#endif
  auto enrolled = c.Enroll(ToUpper(TrimSpace(code)), hostname(env), kPlatform);
  if (!enrolled) return Fail(Wrap(enrolled.error(), "could not connect"));
  cfg->token = enrolled->token;
  cfg->device_id = enrolled->device_id;
  cfg->device_name = enrolled->device_name;
  // The stored policy belongs to the earlier state of the device, so it is dropped before the new
  // account's policy is offered to AcceptPolicy.
  cfg->policy.reset();
  c.token = cfg->token;
  account::PolicyResponse resp;
  // Settings are optional at this point. If they can't be fetched nothing is said, if they don't
  // verify a warning is printed, and in both cases the enrolment is still saved.
  if (c.Policy({}, resp) && resp.signed_policy) {
    if (auto acc = cfg->AcceptPolicy(&*resp.signed_policy); !acc) {
      std::fprintf(env.err, "Warning: the account's settings didn't verify: %s\n", acc.error().message().c_str());
    }
  }
  if (auto saved = cfg->Save(dir); !saved) return Fail(saved.error());
  std::fprintf(env.out, "Connected as %s. Blocks on this device now appear in your Lumivale account.\n",
               Quote(cfg->device_name).c_str());
  return Ok();
}

Status cmdConnect(const Args& args, const Env& env) {
  FlagSet fs("connect");
  std::string dir_text, api, uninstall_code;
  fs.String("config", &dir_text, PathText(env.config_dir), "configuration directory");
  fs.String("api", &api, "", apiHelp());
  fs.String("uninstall-code", &uninstall_code, "",
            "uninstall code from the current account, to move a connected device to another account");
  // A negative result means the options parsed and the command goes on; zero or more is an exit
  // status to return.
  if (int code = fs.ParseOrExit(args); code >= 0) return Fail(ExitWith(code));
  if (fs.Args().size() != 1) return Failf("usage: lumivale-vigrel connect CODE");
  const fs::path dir = PathFromText(dir_text);
  // The same directory however it is written.
  std::error_code ec;
  // Administrator rights are asked for only when the target is the device's own configuration
  // directory. The error_code form of equivalent returns false instead of throwing when a path
  // can't be examined.
  if (dir == env.config_dir || fs::equivalent(dir, env.config_dir, ec)) {
    if (auto st = needAdmin(env); !st) return st;
  }
  if (!api.empty() && !config::ValidAPI(api)) return Failf("the server must be an https:// address");
  auto cfg = config::Load(dir);
  if (!cfg) return Fail(cfg.error());
  // Moving a connected device needs the current account's consent. No PIN is passed to
  // checkRemoval here, only the uninstall code.
  if (connected(*cfg) && !cfg->local_only) {
    auto rel = checkRemoval(env, dir, *cfg, uninstall_code, "");
    if (!rel) {
      return Failf("this device is connected to a Lumivale account: {} (pass it with --uninstall-code)",
                   rel.error().message());
    }
    // The outer value says that removal is permitted; the inner optional holds a release only in
    // some cases. It is stored so that the save below keeps it.
    if (*rel) cfg->release = std::move(**rel);
  }
  if (!api.empty()) cfg->api = api;
  // connect reads the configuration from disk again, so the new server and the release have to be
  // written before the call.
  if (auto saved = cfg->Save(dir); !saved) return Fail(saved.error());
  return connect(env, dir, fs.Args()[0]);
}

// Runs in two stages. Options, rights, account and PIN are checked first, while the services are
// untouched; then the configuration is saved, the services are stopped, the files replaced and the
// services installed again. After that, only a failure of the main service or a missing DNS answer
// makes the command fail.
Status cmdInstall(const Args& args, const Env& env) {
  FlagSet fs("install");
  std::string code, pin, api;
  bool router = false, local_only = false;
  fs.String("code", &code, "", "connection code from your Lumivale account");
  fs.String("pin", &pin, "", "PIN required to uninstall a device that isn't connected to an account");
  fs.Bool("router", &router, false, "answer DNS for the whole local network (Raspberry Pi or router)");
  fs.String("api", &api, "", apiHelp());
  fs.Bool("local-only", &local_only, false, "never contact Lumivale servers: no account, no reports");
  if (int c = fs.ParseOrExit(args); c >= 0) return Fail(ExitWith(c));
  if (auto st = needAdmin(env); !st) return st;
  if (local_only && !code.empty()) {
    return Failf("--local-only and --code can't be used together: local-only means no account");
  }
  if (!api.empty() && !config::ValidAPI(api)) return Failf("the server must be an https:// address");
  const fs::path dir = env.config_dir;
  auto loaded = config::Load(dir);
  if (!loaded) return Fail(loaded.error());
  config::Config cfg = std::move(*loaded);
  // Moving a connected device to another server needs the account's
  // permission, which only connect asks for.
  if (connected(cfg) && !api.empty() && serverKey(api) != serverKey(cfg.api)) {
    return Failf(
        "this device is connected to a Lumivale account; change its server with: lumivale-vigrel connect --api "
        "ADDRESS --uninstall-code CODE NEWCODE");
  }
  // Checked before SetPin below, so a reinstall cannot replace an existing PIN without first
  // passing the check against it.
  if (cfg.HasPin()) {
    if (auto st = checkPIN(env, dir, cfg, pin); !st) {
      return Failf("Vigrel is already installed with a removal PIN; pass the right --pin to reinstall ({})",
                   st.error().message());
    }
  }
  if (!api.empty()) cfg.api = api;
  if (!pin.empty()) {
    if (auto st = cfg.SetPin(pin); !st) return st;
  }
  if (local_only && connected(cfg) && !cfg.local_only) {
    return Failf(
        "this device is connected to a Lumivale account; leave it with an uninstall code from the account: "
        "lumivale-vigrel local-only on --code CODE");
  }
  // Set on every install: a reinstall without --router turns router mode off.
  cfg.router = router;
  if (local_only) {
    // Defaults are filled in only when the device enters local-only mode. A device already in it
    // whose owner switched everything off keeps that choice.
    if (!cfg.local_only && settingsEmpty(cfg.local_settings)) cfg.local_settings = rules::DefaultSettings();
    cfg.local_only = true;
    cfg.token.clear();
  }
  // This is the last save of cfg. connect below updates its own copy on disk, and saving cfg after
  // it would lose the new token.
  if (auto saved = cfg.Save(dir); !saved) return Fail(saved.error());
  const bool had_token = connected(cfg);

  platform::Platform& p = env.plat();
  if (auto st = p.machine.RestrictConfigDir(dir); !st) {
    std::fprintf(env.err, "Warning: could not restrict access to %s: %s\n", PathText(dir).c_str(),
                 st.error().message().c_str());
  }
  fs::path exe;
  // Looked up before any service is stopped, so a failure here leaves a running installation up.
  if (auto e = p.machine.ExecutablePath(); e) {
    exe = *e;
  } else {
    return Fail(e.error());
  }
  (void)p.services.Unharden();
  // The watchdog first, or it starts the agent again behind our back.
  p.services.StopService(platform::WatchdogService);
  p.services.StopService(platform::MainService);
  // The agent and the watchdog are two copies of this same executable, installed at different
  // paths.
  for (const fs::path& dst : {env.installPath(), env.watchdogPath()}) {
    if (auto st = copyFile(env, exe, dst); !st) {
      // The old agent must not stay down because the new one could not be
      // put in place.
      (void)p.services.StartService(platform::MainService);
      (void)p.services.StartService(platform::WatchdogService);
      (void)p.services.Harden();
      return Fail(Wrap(st.error(), "copy to " + PathText(dst)));
    }
  }
  // Enrolment comes before the service is installed, so the account is already in the
  // configuration when the agent starts. A failure only warns: protection without an account is
  // better than none.
  if (!code.empty()) {
    if (had_token) {
      std::fprintf(env.err,
                   "Warning: this device is already connected to a Lumivale account; use connect --uninstall-code "
                   "to move it\n");
    } else if (auto st = connect(env, dir, code); !st) {
      std::fprintf(env.err, "Warning: %s \u2014 protection still installs with default settings.\n",
                   st.error().message().c_str());
    }
  }
  if (auto st = p.services.Install(platform::MainService, env.installPath(), {}); !st) {
    return Fail(Wrap(st.error(), "start service"));
  }
  if (!HasCommand("watchdog")) {
    std::fprintf(env.err, "Warning: watchdog service: not available in this build yet\n");
  } else if (auto st = p.services.Install(platform::WatchdogService, env.watchdogPath(), {}); !st) {
    std::fprintf(env.err, "Warning: watchdog service: %s\n", st.error().message().c_str());
  }
  // Locking comes last, once both files and both services are in place; the Unharden above opened
  // them for replacement.
  if (auto st = p.services.Harden(); !st) {
    std::fprintf(env.err, "Warning: could not lock Vigrel's files and service: %s\n", st.error().message().c_str());
  }
  if (!router) installTray(env, exe);
  for (int i = 0; i < kWaitRounds; ++i) {
    // Both conditions must hold to stop early: the agent answers, and the system's DNS points at
    // it.
    if (answering(env) && p.dns.DNSApplied()) break;
    env.pause(kWaitStep);
  }
  // Asked again because the loop may have run out with only the DNS setting pending. That case
  // still counts as installed and gets a note below.
  if (answering(env)) {
    if (router) {
      std::fprintf(env.out, "Lumivale Vigrel is installed and answering DNS for this network.\n");
      std::fprintf(env.out, "Set your router's DHCP DNS server to this device's address so every device uses it.\n");
    } else {
      std::fprintf(env.out, "Lumivale Vigrel is installed and protecting this device.\n");
    }
    if (!p.dns.DNSApplied()) {
      std::fprintf(env.out,
                   "Note: system DNS isn't pointing at Vigrel yet; check `lumivale-vigrel status` in a minute.\n");
    }
    if (pin.empty() && code.empty() && !had_token) {
      std::fprintf(env.out,
                   "Tip: connect to a Lumivale account (or reinstall with --pin) so Vigrel can't be removed without "
                   "permission.\n");
    }
    return Ok();
  }
  std::string problem = "Vigrel is installed but isn't answering DNS yet.";
  // The agent's own explanation, when its status file has one, replaces the general sentence. The
  // command returns an error, but the services stay installed.
  if (auto st = agent::ReadStatus(dir); st && !st->problem.empty()) problem = st->problem;
  return Failf("{} Your DNS settings were not changed. Check `lumivale-vigrel status`", problem);
}

}  // namespace vigrel::cli
