// Settings, decisions, the agent's clock, issues, the network's DNS, the
// console user and the threat bundle.
#include "agent/agent.h"

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "intel/privacy.h"

namespace vigrel::agent {

namespace {
constexpr std::size_t kMaxOSUsers = 20;
}  // namespace

void Agent::refreshSettingsLocked() {
  rules::Settings s;
  if (cfg_.local_only) {
    s = cfg_.local_settings;
  } else if (policy_) {
    s = policy_->settings;
  } else {
    s = rules::DefaultSettings();
  }
  auto sp = std::make_shared<const rules::Settings>(std::move(s));
  std::string id;
  if (auto it = cfg_.assignments.find(user_); it != cfg_.assignments.end()) id = it->second;
  profile_ = std::make_shared<const rules::Profile>(sp->Profile(id));
  settings_ = std::move(sp);
}

void Agent::ensureHashKeyLocked() {
  if (!cfg_.hash_key.empty()) return;
  cfg_.hash_key = intel::NewKey();
  if (auto st = saveLocked(); !st) {
    // A key that cannot be stored would be a new one at every start, and
    // this device's hashed hosts would no longer group from one start to
    // the next: take one that stays the same for this machine instead (run
    // has already warned that the directory cannot be written).
    if (auto id = ReadFile("/etc/machine-id"); id && !TrimSpace(*id).empty()) {
      cfg_.hash_key = intel::DerivedKey(TrimSpace(*id), opt_.dir.string());
    }
  }
}

Status Agent::saveLocked(config::Config::Backup backup) {
  auto h = cfg_.Save(opt_.dir, backup);
  if (!h) {
    // Callers carry on with the configuration in memory; the next save tries again.
    log::Printf("saving the configuration: {}", h.error());
    return Fail(h.error());
  }
  cfg_hash_ = *h;
  return Ok();
}

bool Agent::localOnly() {
  std::lock_guard l(mu_);
  return cfg_.local_only;
}

rules::Settings Agent::settings() { return *settingsPtr(); }

std::shared_ptr<const rules::Settings> Agent::settingsPtr() {
  std::lock_guard l(mu_);
  return settings_;
}

bool Agent::feature(std::string_view name) {
  std::lock_guard l(mu_);
  return !policy_ || policy_->Feature(name);
}

std::shared_ptr<const rules::Profile> Agent::profile() {
  std::lock_guard l(mu_);
  return profile_;
}

WallTime Agent::now() {
  if (!have_server_time_.load(std::memory_order_acquire)) return clock_->Now();
  std::chrono::nanoseconds at(server_offset_ns_.load(std::memory_order_relaxed) +
                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  clock_->Mono().time_since_epoch()).count());
  return WallTime{} + std::chrono::duration_cast<WallClock::duration>(at);
}

void Agent::syncIntelToken() {
  if (!token_changed_.exchange(false)) return;
  std::string token;
  {
    std::lock_guard l(mu_);
    if (intel_token_ == cfg_.token) return;
    intel_token_ = cfg_.token;
    token = cfg_.token;
  }
  intel_->SetToken(std::move(token));
}

std::string Agent::threatCategory(std::string_view host) {
  if (rules::IsLocal(host, {}) || rules::IsEssential(host)) return {};
  syncIntelToken();
  // The threat client gives up after its own limit (800 ms), well inside
  // the agent's outer limit of 2 s.
  return intel_->Category(std::stop_token{}, host);
}

rules::Verdict Agent::classifyKnown(std::string_view host, std::string_view known, const rules::Profile& p) {
  return rules::ClassifyProfile(host, now(), known, p);
}

rules::Verdict Agent::classify(std::string_view host, const rules::Profile& p) {
  std::string known = threatCategory(host);
  return classifyKnown(host, known, p);
}

dns::Decision Agent::decideKnown(std::string_view host, std::string_view known) {
  return decide_known_(host, known);
}

dns::Decision Agent::decide(std::string_view host) {
  std::string known = threatCategory(host);
  return decide_known_(host, known);
}

std::optional<dns::Decision> Agent::decideAsync(std::string_view host, dns::DecideLater& later) {
  if (rules::IsLocal(host, {}) || rules::IsEssential(host)) return decide_known_(host, "");
  syncIntelToken();

  // The first of the online answer and the deadline decides; the lookup
  // goes on in the threat client and serves later queries. The callback
  // holds only the shared state, so it needs no allocation of its own; and
  // as most answers come at once, each resolver thread keeps one state for
  // reuse until a lookup actually takes it. An answer given at once never
  // calls back, so nothing else holds the state then.
  struct Pending {
    Agent* agent = nullptr;
    std::string host;
    std::mutex m;
    bool finished = false;
    bool answered = false;
    std::string answer;
    std::function<void(dns::Decision)> fn;
  };
  thread_local std::shared_ptr<Pending> spare;
  if (spare && spare.use_count() == 1) {
    spare->finished = spare->answered = false;
    spare->answer.clear();
    spare->fn = nullptr;
  } else {
    spare = std::make_shared<Pending>();
  }
  std::shared_ptr<Pending> p = spare;
  p->agent = this;
  p->host.assign(host);
  auto started = intel_->CategoryAsync(host, [p](std::string answer) {
    std::function<void(dns::Decision)> fn;
    {
      std::lock_guard l(p->m);
      if (p->finished) return;
      if (!p->fn) {
        p->answered = true;
        p->answer = std::move(answer);
        return;
      }
      p->finished = true;
      fn = std::move(p->fn);
    }
    fn(p->agent->decide_known_(p->host, answer));
  });
  if (!started.pending) return decide_known_(host, started.known);
  spare.reset();  // the lookup's own from now on
  {
    std::unique_lock l(p->m);
    if (p->answered) {
      p->finished = true;
      std::string answer = std::move(p->answer);
      l.unlock();
      return decide_known_(host, answer);
    }
    p->fn = later.Defer();
  }
  deadlines_->At(std::chrono::steady_clock::now() + intel::kLookupWait, [p, known = std::move(started.known)] {
    std::function<void(dns::Decision)> fn;
    {
      std::lock_guard l(p->m);
      if (p->finished) return;
      p->finished = true;
      fn = std::move(p->fn);
    }
    fn(p->agent->decide_known_(p->host, known));
  });
  return std::nullopt;
}

void Agent::setIssue(std::string_view name, bool on) {
  std::lock_guard l(mu_);
  if (on) {
    issues_.emplace(name);
  } else if (auto it = issues_.find(name); it != issues_.end()) {
    issues_.erase(it);
  }
}

std::vector<std::string> Agent::issues() {
  std::lock_guard l(mu_);
  return {issues_.begin(), issues_.end()};
}

dns::Network Agent::networkDNS() {
  std::lock_guard l(mu_);
  return network_ ? *network_ : dns::Network{};
}

void Agent::refreshNetwork() {
  platform::Network n = system_dns_->NetworkDNS();
  auto net = std::make_shared<const dns::Network>(dns::Network{std::move(n.servers), std::move(n.search_domains)});
  std::lock_guard l(mu_);
  network_ = std::move(net);
}

void Agent::watchUser() {
  std::string u = machine_->ConsoleUser();
  std::lock_guard l(mu_);
  if (u == user_) return;
  user_ = u;
  refreshSettingsLocked();
  if (u.empty() || cfg_.os_users.size() >= kMaxOSUsers) return;
  for (const auto& known : cfg_.os_users) {
    if (known == u) return;
  }
  cfg_.os_users.push_back(u);
  (void)saveLocked();
}

void Agent::refreshBundle(std::stop_token stop) {
  std::string api;
  {
    std::lock_guard l(mu_);
    api = cfg_.api;
  }
  intel_->SetAPI(std::move(api));
  if (auto st = intel_->RefreshBundle(stop); !st) {
    // The first start on a machine without a connection has no bundle yet;
    // that is expected, not a fault.
    if (intel_->BundleSize() == 0) {
      log::Printf("no threat bundle yet ({}); the built-in rules protect meanwhile, next try within the hour",
                  st.error());
    } else {
      log::Printf("threat bundle: {}", st.error());
    }
  }
}

void Agent::Event(std::string_view category, std::string_view host, std::string_view reason) {
  Block b;
  b.at = clock_->Now();
  b.host = std::string(host);
  b.category = std::string(category);
  b.reason = std::string(reason);
  record(b);
}

config::Config Agent::configCopy() {
  std::lock_guard l(mu_);
  return cfg_;
}

std::optional<config::Policy> Agent::policyCopy() {
  std::lock_guard l(mu_);
  return policy_;
}

std::string Agent::cfgHash() {
  std::lock_guard l(mu_);
  return cfg_hash_;
}

}  // namespace vigrel::agent
