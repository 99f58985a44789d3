#pragma once
// The agent's updater: counts starts, confirms a healthy build, and checks
// the account for a newer one (the guards' last step every few hours).
#include <filesystem>
#include <memory>
#include <string>

#include "guards/host.h"
#include "records/updater.h"
#include "update/update.h"

namespace vigrel::update {

struct AgentUpdaterOptions {
  std::filesystem::path install_path;  // empty: platform::InstallPath()
  // The update document's platform and architecture; empty: this build's.
  std::string platform, arch;
  FileSystem* files = nullptr;         // SystemFiles() when null
};

std::unique_ptr<records::Updater> NewAgentUpdater(guards::Host& host, AgentUpdaterOptions opt = {});

// "linux"/"amd64" of this build, as `version` prints them.
std::pair<std::string, std::string> BuildPlatform();

}  // namespace vigrel::update
