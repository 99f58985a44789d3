#pragma once
// The agent's own DNS traffic carries a fixed socket mark, so that the
// firewall rules it installs against other DNS paths never block the agent
// itself (Linux: SO_MARK, which only a privileged process may set).
#include <cstddef>
#include <cstdint>

namespace vigrel {

inline constexpr std::uint32_t kAgentSocketMark = 0x4c56;

// Puts mark on the socket (0: nothing to do). A refusal is logged once per
// process and the socket stays usable, unmarked. Elsewhere than on Linux
// there is nothing to set.
bool MarkSocket(std::intptr_t fd, std::uint32_t mark);

}  // namespace vigrel
