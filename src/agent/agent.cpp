// Construction, start-up, the main loop and shutdown.
#include "agent/agent.h"

#include <algorithm>
#include <list>

#include "agent/guards_host.h"

#include "core/files.h"
#include "core/findings.h"
#include "core/log.h"
#include "core/strings.h"
#include "intel/privacy.h"

namespace vigrel::agent {

const Error ErrUpdated = Error::Sentinel("updated; restarting");

namespace {

constexpr auto kListenWindow = std::chrono::milliseconds(500);
constexpr auto kNetworkEvery = std::chrono::seconds(60);
constexpr auto kBundleEvery = std::chrono::hours(1);
constexpr auto kFlushEvery = std::chrono::seconds(60);
constexpr auto kDNSCheckEvery = std::chrono::seconds(30);

}  // namespace

// Background tasks started by Run (bundle refreshes); joined when Run ends.
struct Agent::Tasks {
  struct Task {
    std::jthread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::stop_source stop;
  std::list<Task> bundle;
  std::vector<std::jthread> fixed;  // listeners, local API, guardian

  void startBundle(Agent& a) {
    bundle.remove_if([](Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    bundle.push_back(Task{std::jthread([&a, done, st = stop.get_token()] {
                            a.refreshBundle(st);
                            done->store(true);
                          }),
                          done});
  }
  void end() {
    stop.request_stop();
    for (auto& t : fixed) {
      if (t.joinable()) t.join();
    }
    fixed.clear();
    for (auto& t : bundle) {
      if (t.th.joinable()) t.th.join();
    }
    bundle.clear();
  }
};

Agent::Agent(Options opt, Deps deps)
    : opt_(std::move(opt)),
      clock_(deps.clock ? deps.clock : &SystemClock()),
      system_dns_(deps.system_dns ? deps.system_dns : &platform::Native().dns),
      machine_(deps.machine ? deps.machine : &platform::Native().machine),
      deps_(std::move(deps)),
      deadlines_(std::make_unique<DeadlineThread>()) {
  writer_ = std::make_unique<records::Writer>(records::Writer::kBound, clock_);
}

Agent::~Agent() {
  if (tasks_) tasks_->end();
  // The threat client's and the deadline thread's callbacks use the agent
  // and the server: end them first.
  intel_.reset();
  deadlines_.reset();
  guardian_.reset();
  guards_.reset();
  updater_.reset();
  srv_.reset();
  // Last: whatever the parts above recorded on their way out is written too.
  writer_->Stop();
}

void Agent::Reload() { mailbox_.Tick(); }

namespace {

constexpr std::string_view kOwnCopyDamagedReason =
    "Vigrel's own copy of its settings was damaged outside Vigrel, so changes made to its settings file while "
    "it was stopped could not be checked.";

// Where the agent starts from. With its own copy, that copy: config.json is
// then judged against it like any edit. Without one (the first start, or the
// first after an upgrade from a build that kept none), config.json as it is.
struct StartConfig {
  config::Config cfg;
  std::string hash;
  bool judge = false;        // config.json is to be judged against cfg
  bool adopt = false;        // config.json's bytes become the own copy
  bool save = false;         // config.json is rewritten from cfg
  bool own_damaged = false;
  std::string file_bytes;
};

Result<StartConfig> startConfig(const std::filesystem::path& dir) {
  StartConfig out;
  auto own = config::ReadOwnCopy(dir);
  if (!own) {
    log::Printf("the configuration's own copy is unusable: {}", own.error());
    out.own_damaged = true;
  } else if (*own) {
    if (auto c = config::DecodeConfig((*own)->bytes)) {
      out.cfg = std::move(*c);
      out.hash = (*own)->hash;
      out.judge = true;
      // A save cut short after the copy but before config.json: finish it.
      if (!(*own)->previous.empty() && config::FileHash(dir) == (*own)->previous) {
        log::Line("completing the configuration's last save");
        if (auto st = config::SaveOwn(dir, (*own)->bytes); !st) log::Printf("saving the configuration: {}", st.error());
      }
      return out;
    } else {
      log::Printf("the configuration's own copy is unusable: {}", c.error());
      out.own_damaged = true;
    }
  }
  auto bytes = ReadFile(dir / config::kConfigFile);
  if (bytes) {
    if (auto c = config::DecodeConfig(*bytes)) {
      out.cfg = std::move(*c);
      out.hash = config::HashBytes(*bytes);
      out.adopt = true;
      out.file_bytes = std::move(*bytes);
      return out;
    }
  }
  std::string recovered;
  auto cfg = config::Load(dir, &recovered);
  if (!cfg) return Fail(cfg.error());
  if (!recovered.empty()) log::Line(recovered);
  out.cfg = std::move(*cfg);
  out.hash = config::FileHash(dir);
  // Recovered from damage: written back whole, so the copy and the file agree.
  out.save = !recovered.empty();
  return out;
}

}  // namespace

Result<std::unique_ptr<Agent>> New(Options opt, Deps deps) {
  auto start = startConfig(opt.dir);
  if (!start) return Fail(start.error());
  std::unique_ptr<Agent> a(new Agent(std::move(opt), std::move(deps)));
  Agent& ag = *a;
  ag.startDelivery();
  if (start->adopt) {
    if (auto st = config::AdoptOwn(ag.opt_.dir, start->file_bytes); !st) {
      log::Printf("keeping the configuration's own copy: {}", st.error());
    }
  }
  std::unique_lock l(ag.mu_);
  ag.cfg_ = std::move(start->cfg);
  config::Config& c = ag.cfg_;
  if (start->save) ag.saveLocked();

  if (c.local_only && !c.device_id.empty() && !(c.release && c.release->Releases(c.device_id))) {
    log::Line("local-only mode was set without the account's release; ignoring it");
    c.local_only = false;
    ag.issues_.emplace(kIssueLocalOnlyRefused);
  }
  ag.policy_ = c.Effective();
  if (c.policy && !c.token.empty() && !ag.policy_) log::Line("stored policy does not verify; enforcing defaults");
  ag.cfg_hash_ = start->hash;
  const bool fresh_key = c.hash_key.empty();
  ag.ensureHashKeyLocked();
  ag.refreshSettingsLocked();
  ag.publishLocked();

  intel::Options io;
  io.api = c.api;
  io.token = c.token;
  ag.intel_told_ = ag.intel_seq_;  // what it is made with
  io.version = ag.opt_.version;
  io.dir = ag.opt_.dir / "intel";
  io.offline = [&ag] { return ag.snapshot()->local_only; };
  io.on_pin_failure = [&ag](const std::string&) { ag.pinFailureAccount(); };
  io.transport = ag.deps_.transport;
  io.clock = ag.clock_;
  l.unlock();
  if (auto st = ag.writeConfig(); !st && fresh_key) {
    // A key that cannot be stored would be a new one at every start, and
    // this device's hashed hosts would no longer group from one start to
    // the next: take one that stays the same for this machine instead (run
    // has already warned that the directory cannot be written).
    if (auto id = ReadFile("/etc/machine-id"); id && !TrimSpace(*id).empty()) {
      Agent::Change keyed(ag);
      ag.cfg_.hash_key = intel::DerivedKey(TrimSpace(*id), ag.opt_.dir.string());
    }
  }
  ag.intel_ = std::make_unique<intel::Client>(std::move(io));
  ag.intel_->Open();
  ag.host_ = std::make_unique<GuardsHost>(ag);
  if (ag.deps_.updater) ag.updater_ = ag.deps_.updater(*ag.host_);
  if (ag.deps_.guards) ag.guards_ = ag.deps_.guards(*ag.host_);
  if (ag.deps_.guardian) ag.guardian_ = ag.deps_.guardian(ag);
  { Agent::Change published(ag); }  // with what the guardian adds
  // Edits made while the agent was stopped meet the same rules as those made
  // while it runs; a refused one's finding waits in the queue for the account.
  if (start->judge) ag.reloadConfig();
  if (start->own_damaged) ag.Event(category::kTamper, finding::kConfig, kOwnCopyDamagedReason);
  return a;
}

guards::Host& Agent::guardsHost() { return *host_; }

bool Agent::every(const std::string& key, std::chrono::nanoseconds period) {
  MonoTime now = clock_->Mono();
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < period) return false;
  last_[key] = now;
  return true;
}

bool Agent::once(const std::string& key, std::chrono::nanoseconds period) {
  MonoTime now = clock_->Mono();
  auto it = reported_.find(key);
  if (it != reported_.end() && now - it->second < period) return false;
  reported_[key] = now;
  return true;
}

std::vector<std::string> Agent::listening() {
  std::lock_guard l(mu_);
  return listen_;
}

void Agent::addTamper() {
  std::lock_guard l(mu_);
  ++tamper_;
}

namespace {

std::string failedList(const std::vector<ListenerResult>& failed) {
  std::string out;
  for (const auto& f : failed) {
    if (!out.empty()) out += "; ";
    out += f.address + ": " + (f.status ? std::string("stopped") : f.status.error().message());
  }
  return out;
}

}  // namespace

vigrel::Status Agent::Run(std::stop_token stop) {
  started_ = clock_->Now();
  started_mono_ = clock_->Mono();
  run_stop_ = stop;
  // Created owner-only with the protected access list of the platform;
  // the separate restriction step's failure is logged and ignored.
  if (machine_->EnsureConfigDir(opt_.dir)) {
    if (auto st = machine_->RestrictConfigDir(opt_.dir); !st) log::Printf("restrict {}: {}", PathText(opt_.dir), st.error());
  }
  if (updater_) updater_->Started(opt_.dir, opt_.version);
  refreshNetwork();

  dns::ServerOptions so;
  so.clock = clock_;
  so.socket_mark = opt_.doh.socket_mark;
  if (deps_.make_exchanger) {
    so.make_exchanger = deps_.make_exchanger;
  } else if (!opt_.doh.extra_ca_file.empty() || !opt_.doh.extra_pins.empty()) {
    so.make_exchanger = [doh = opt_.doh](const dns::Upstream& u,
                                          dns::PinNotifier notify) -> Result<std::shared_ptr<dns::Exchanger>> {
      auto ex = dns::NewDoH(u, [notify](std::string_view name) { notify(name); }, doh);
      if (!ex) return Fail(ex.error());
      return std::shared_ptr<dns::Exchanger>(std::move(*ex));
    };
  }
  auto srv = dns::New(opt_.upstreams, pipeline(), so);
  if (!srv) return Fail(srv.error());
  srv_ = std::move(*srv);
  if (guardian_) guardian_->Attach(*srv_);

  watchUser();
  tasks_ = std::make_unique<Tasks>();
  Tasks& tasks = *tasks_;
  // Whatever way Run ends, its tasks end with it.
  struct EndTasks {
    Tasks& t;
    ~EndTasks() { t.end(); }
  } end_tasks{tasks};
  tasks.startBundle(*this);

  for (const auto& addr : opt_.listen) {
    tasks.fixed.emplace_back([this, addr, st = tasks.stop.get_token()] {
      Status r = deps_.serve ? deps_.serve(*srv_, st, addr) : srv_->Serve(st, addr);
      mailbox_.Listener(ListenerResult{addr, std::move(r)});
    });
  }
  auto failed = mailbox_.Collect(opt_.listen.size(), std::chrono::steady_clock::now() + kListenWindow);
  std::vector<std::string> up;
  for (const auto& addr : opt_.listen) {
    bool bad = false;
    for (const auto& f : failed) bad = bad || f.address == addr;
    if (!bad) up.push_back(addr);
  }
  for (const auto& f : failed) {
    log::Printf("cannot answer DNS on {}: {}", f.address,
                f.status ? std::string("stopped") : f.status.error().message() + ListenHint(f.status.error()));
  }
  {
    std::lock_guard l(mu_);
    listen_ = up;
  }
  if (up.empty()) {
    const auto& first = failed.front();
    writeStatus(StartProblem(first.address, first.status ? Error("stopped") : first.status.error()));
    return Failf("no DNS listener could start: {}", failedList(failed));
  }
  log::Printf("Lumivale Vigrel {} filtering DNS on {}", opt_.version, ListText(up));

  if (opt_.system_dns && guards_) guards_->ApplyDNS();
  sync();
  if (opt_.guards && guards_) guards_->Start();
  heartbeat("running");
  if (guardian_) {
    tasks.fixed.emplace_back([g = guardian_.get(), st = tasks.stop.get_token()] { g->Loop(st); });
  }
  writeStatus("");
  if (opt_.local_api != "off") {
    std::string addr = opt_.local_api.empty() ? std::string(localapi::kDefaultAddress) : opt_.local_api;
    tasks.fixed.emplace_back([this, addr, st = tasks.stop.get_token()] {
      if (auto r = localapi::Serve(st, addr, *this); !r) {
        log::Printf("status service on {}: {}", addr, r.error());
        std::lock_guard l(mu_);
        local_api_problem_ = LocalAPIProblem(addr, r.error());
      }
    });
  }

  // The timers count from before the first tick can arrive: a tick that
  // lands between Start and reading the clock must not move them.
  MonoTime start = clock_->Mono();
  auto ticks = deps_.ticks ? deps_.ticks(opt_.tick) : records::NewRealTicks(opt_.tick);
  ticks->Start([this] { mailbox_.Tick(); });
  struct StopTicks {
    records::TickSource& t;
    ~StopTicks() { t.Stop(); }
  } stop_ticks{*ticks};

  LoopTimers t;
  t.next_network = start + kNetworkEvery;
  t.next_sync = start + interval();
  t.next_bundle = start + kBundleEvery;
  t.last_flush = start;
  t.last_heartbeat = start;
  std::size_t running = up.size();

  for (;;) {
    ListenerResult res;
    switch (mailbox_.Wait(stop, res)) {
      case Mailbox::Wake::Stop:
        flush();
        if (guardian_) guardian_->FlushUsage();
        intel_->Save();
        writer_->Wait();
        return Ok();
      case Mailbox::Wake::Urgent:
        flush();
        t.last_flush = clock_->Mono();
        break;
      case Mailbox::Wake::Listener: {
        log::Printf("listener {} stopped: {}", res.address,
                    res.status ? std::string("no error") : res.status.error().message());
        if (stop.stop_requested()) break;
        {
          // The status and the page list only the listeners that answer.
          std::lock_guard l(mu_);
          auto it = std::find(listen_.begin(), listen_.end(), res.address);
          if (it != listen_.end()) listen_.erase(it);
        }
        if (running > 0) --running;
        if (running == 0) {
          if (res.status) return Failf("listener {} stopped", res.address);
          return Fail(res.status.error());
        }
        break;
      }
      case Mailbox::Wake::Tick: {
        bool updated = false;
        runTick(t, updated);
        ticks->Handled();
        if (updated) {
          flush();
          return Fail(ErrUpdated);
        }
        break;
      }
    }
  }
}

void Agent::runTick(LoopTimers& t, bool& updated) {
  (void)writeConfig();  // whatever a change asked for and could not write itself
  reloadConfig();
  if (opt_.guards && guards_ && guards_->Pass()) {
    updated = true;
    return;
  }
  MonoTime now = clock_->Mono();
  if (opt_.system_dns && (!t.last_dns_check || now - *t.last_dns_check >= (opt_.guard_period.count() > 0 ? std::chrono::nanoseconds(opt_.guard_period) : std::chrono::nanoseconds(kDNSCheckEvery)))) {
    t.last_dns_check = now;
    if (guards_) guards_->RepairDNS();
  }
  watchUser();
  if (now > t.next_bundle) {
    tasks_->startBundle(*this);
    t.next_bundle = now + kBundleEvery;
  }
  if (now > t.next_network) {
    refreshNetwork();
    t.next_network = now + kNetworkEvery;
  }
  if (now > t.next_sync) {
    sync();
    t.next_sync = now + interval();
  }
  if (now - t.last_flush >= (opt_.period.count() > 0 ? opt_.period : kFlushEvery)) {
    flush();
    if (guardian_) guardian_->FlushUsage();
    intel_->Save();
    t.last_flush = now;
  }
  if (now - t.last_heartbeat >= heartbeatEvery()) {
    heartbeat("running");
    t.last_heartbeat = now;
  }
  writeStatus("");
}

}  // namespace vigrel::agent
