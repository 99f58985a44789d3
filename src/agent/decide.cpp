// Settings, decisions, the agent's clock, issues, the network's DNS, the
// console user and the threat bundle.
#include "agent/agent.h"
#include "agent/guardian_link.h"

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "intel/privacy.h"

namespace vigrel::agent {

namespace {
// Caps the user names kept in the saved configuration; a further user still gets an assigned
// profile but is not added to the list.
constexpr std::size_t kMaxOSUsers = 20;
}  // namespace

// Local-only settings win over a policy, and the defaults apply when there is neither. Needs mu_
// held, and changes only the agent's own fields: queries see the result once publishLocked has
// run.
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
  // A user without an assignment leaves id empty, and Profile is still asked with it.
  if (auto it = cfg_.assignments.find(user_); it != cfg_.assignments.end()) id = it->second;
  // A private copy, because IndexLists modifies the profile; it becomes const, and so shareable
  // between threads, only once indexed.
  auto profile = std::make_shared<rules::Profile>(sp->Profile(id));
  rules::IndexLists(*profile);
  profile_ = std::move(profile);
  settings_ = std::move(sp);
}

void Agent::ensureHashKeyLocked() {
  if (!cfg_.hash_key.empty()) return;
  cfg_.hash_key = intel::NewKey();
  saveLocked();
}

// Builds a whole new snapshot instead of altering the current one, so a query already holding the
// old one keeps a consistent view to its end.
void Agent::publishLocked() {
  auto s = std::make_shared<Snapshot>();
  s->settings = settings_;
  s->profile = profile_;
  s->network = network_;
  s->api = cfg_.api;
  s->has_token = !cfg_.token.empty();
  s->local_only = cfg_.local_only;
  s->guardian = guardian_policy_;
  // The guardian keeps the account server reachable; without it there is
  // nothing to keep it from.
  if (guardian_) s->always_allowed = apiHosts(cfg_.api);
  s->hash_key = cfg_.hash_key;
  snap_.Store(std::move(s));
  // The number moves only when the address or token differs, so unrelated changes do not disturb
  // the threat client.
  if (cfg_.api != intel_api_ || cfg_.token != intel_token_) {
    intel_api_ = cfg_.api;
    intel_token_ = cfg_.token;
    ++intel_seq_;
  }
}

Agent::Change::~Change() {
  a_.publishLocked();
  const bool save = a_.save_wanted_;
  std::string api, token;
  const std::uint64_t seq = a_.intel_seq_;
  // While New is still building the agent there is no client to tell; New hands it the address and
  // token itself.
  const bool tell = a_.intel_ && seq != 0;
  if (tell) {
    api = a_.intel_api_;
    token = a_.intel_token_;
  }
  l_.unlock();
  if (tell) {
    std::lock_guard l(a_.intel_mu_);
    // Two changes can arrive here out of order: if number 5 gets intel_mu_ first, intel_told_
    // becomes 5, and number 4 is then dropped instead of bringing back older values.
    if (seq > a_.intel_told_) {
      a_.intel_told_ = seq;
      a_.intel_->SetAPI(std::move(api));
      a_.intel_->SetToken(std::move(token));
    }
  }
  Status st = save ? a_.writeConfig() : Ok();
  if (written_) *written_ = std::move(st);
}

Status Agent::writeConfig() {
  std::lock_guard w(file_mu_);
  config::Config c;
  config::Config::Backup backup;
  {
    std::lock_guard l(mu_);
    if (!save_wanted_) return Ok();  // an earlier writer took this change along
    // Cleared before the write, so a change made while the file is being written asks again and
    // gets a write of its own.
    save_wanted_ = false;
    // A request to replace the backup counts for one write; later saves go back to Keep.
    backup = std::exchange(save_backup_, config::Config::Backup::Keep);
    c = cfg_;
  }
  auto bytes = c.Encode();
  auto h = bytes ? config::SaveOwn(opt_.dir, *bytes, backup) : Result<std::string>(Fail(bytes.error()));
  if (!h) {
    // The configuration in memory stays in force; the next save tries again.
    log::Printf("saving the configuration: {}", h.error());
    return Fail(h.error());
  }
  std::lock_guard l(mu_);
  cfg_hash_ = *h;
  return Ok();
}

void Agent::setGuardianPolicy(std::shared_ptr<const guardian::Policy> policy) {
  Change c(*this);
  guardian_policy_ = std::move(policy);
}

bool Agent::localOnly() { return snapshot()->local_only; }

rules::Settings Agent::settings() { return *settingsPtr(); }

std::shared_ptr<const rules::Settings> Agent::settingsPtr() { return snapshot()->settings; }

// Without a verified policy every feature counts as on. Takes mu_, so it must not be called inside
// a Change.
bool Agent::feature(std::string_view name) {
  std::lock_guard l(mu_);
  return !policy_ || policy_->Feature(name);
}

std::shared_ptr<const rules::Profile> Agent::profile() { return snapshot()->profile; }

WallTime Agent::now() {
  if (!have_server_time_.load(std::memory_order_acquire)) return clock_->Now();
  // Server time 1000 s received at monotonic 40 s gives an offset of 960 s; at monotonic 100 s
  // this yields 1060 s, whatever happened to the machine's wall clock meanwhile.
  std::chrono::nanoseconds at(server_offset_ns_.load(std::memory_order_relaxed) +
                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  clock_->Mono().time_since_epoch()).count());
  return WallTime{} + std::chrono::duration_cast<WallClock::duration>(at);
}

std::string Agent::threatCategory(std::string_view host) {
  if (rules::IsLocal(host, {}) || rules::IsEssential(host)) return {};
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
  auto n = snapshot()->network;
  return n ? *n : dns::Network{};
}

// The system is asked before the Change begins, so mu_ is not held during the call.
void Agent::refreshNetwork() {
  auto net = std::make_shared<const Network>(system_dns_->NetworkDNS());
  Change c(*this);
  network_ = std::move(net);
}

void Agent::watchUser() {
  std::string u = machine_->ConsoleUser();
  {
    std::lock_guard l(mu_);
    if (u == user_) return;
  }
  Change c(*this);
  // mu_ was free between the first check and the Change, so the user is compared again.
  if (u == user_) return;
  user_ = u;
  refreshSettingsLocked();
  // With 20 names stored, a 21st user has already been given a profile above; only the saving is
  // skipped.
  if (u.empty() || cfg_.os_users.size() >= kMaxOSUsers) return;
  for (const auto& known : cfg_.os_users) {
    if (known == u) return;
  }
  cfg_.os_users.push_back(u);
  saveLocked();
}

void Agent::refreshBundle(std::stop_token stop) {
  // The threat client has the account's address: every change tells it.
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

// Stamped with the machine's clock, not the server-corrected now().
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
