#pragma once
// The agent's side of self-update, as the agent and the guards see it. The
// updater (src/update) implements it; the agent reports each start, the
// guards' health confirmation and the periodic update check call the rest.
#include <filesystem>
#include <string_view>

namespace vigrel::records {

class Updater {
 public:
  virtual ~Updater() = default;
  // This version has started (every start of the agent, before it answers
  // DNS): counts a start of a pending update to version.
  virtual void Started(const std::filesystem::path& dir, std::string_view version) = 0;
  // The running version works: confirms a pending update to version. True
  // when one was just confirmed (the caller then refreshes the watchdog's
  // copy of exe).
  virtual bool Healthy(const std::filesystem::path& dir, std::string_view version,
                       const std::filesystem::path& exe) = 0;
  // Asks the account for a newer build and installs it. True when one was
  // installed and the agent must stop so that the new build starts.
  virtual bool CheckUpdate() = 0;
};

}  // namespace vigrel::records
