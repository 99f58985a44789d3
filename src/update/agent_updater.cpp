/*
 * Connects the host's account client and service controls to the update functions. Started and
 * Healthy pass straight through to the update record, while CheckUpdate asks for an offer and
 * installs it with Apply. The file system chosen in the options is used for both confirming and
 * installing.
 */
#include "update/agent_updater.h"

#include "core/build.h"
#include "core/log.h"
#include "platform/paths.h"

namespace vigrel::update {
namespace {

class AgentUpdater final : public records::Updater {
 public:
  AgentUpdater(guards::Host& host, AgentUpdaterOptions opt) : host_(host), opt_(std::move(opt)) {
    auto [p, a] = BuildPlatform();
    if (opt_.platform.empty()) opt_.platform = p;
    if (opt_.arch.empty()) opt_.arch = a;
    if (opt_.install_path.empty()) opt_.install_path = platform::InstallPath();
  }

  void Started(const std::filesystem::path& dir, std::string_view version) override {
    update::Started(dir, version);
  }

  bool Healthy(const std::filesystem::path& dir, std::string_view version,
               const std::filesystem::path& exe) override {
    return update::Healthy(dir, version, exe, opt_.files);
  }

  bool CheckUpdate() override {
    account::Client client = host_.client();
    if (client.local_only) return false;
    const std::string& version = host_.options().version;
    auto offered = client.CheckUpdate(opt_.platform, opt_.arch, version);
    if (!offered) {
      log::Printf("update check: {}", offered.error());
      return false;
    }
    // There are two layers: the outer one carries a failed request, the inner one is empty when
    // nothing is offered.
    if (!*offered) return false;
    const account::Update& u = **offered;
    auto& services = host_.platform().services;
    // Apply calls this only after the download has passed its hash check. A failure is logged and
    // the swap still goes ahead.
    auto before = [&services] {
      if (auto st = services.Unharden(); !st) log::Printf("unharden: {}", st.error());
    };
    // Apply runs this on success and on error alike once the first hook has been called.
    auto after = [&services] {
      if (auto st = services.Harden(); !st) log::Printf("harden: {}", st.error());
    };
    ApplyOptions ao;
    ao.files = opt_.files;
    ao.clock = &host_.clock();
    ao.stop = host_.stopping();
    if (auto st = Apply(client, u, version, opt_.install_path, host_.dir(), before, after, ao); !st) {
      log::Printf("update to {}: {}", u.version, st.error());
      return false;
    }
    log::Printf("installed update {}; restarting", u.version);
    // True means the new build is in place; a failed check or install gives false, just like no
    // offer.
    return true;
  }

 private:
  guards::Host& host_;
  AgentUpdaterOptions opt_;
};

}  // namespace

std::pair<std::string, std::string> BuildPlatform() {
  std::string_view label = PlatformLabel();
  // For "linux/amd64" the slash is at 5, which gives "linux" and "amd64".
  auto slash = label.find('/');
  return {std::string(label.substr(0, slash)), std::string(label.substr(slash + 1))};
}

std::unique_ptr<records::Updater> NewAgentUpdater(guards::Host& host, AgentUpdaterOptions opt) {
  return std::make_unique<AgentUpdater>(host, std::move(opt));
}

}  // namespace vigrel::update
