#pragma once
// The network's own DNS servers and search domains: what the system
// settings report (platform) and what the resolver forwards the network's
// names to (dns) are one record.
#include <string>
#include <vector>

namespace vigrel {

struct Network {
  std::vector<std::string> servers;  // addresses, with or without a port
  std::vector<std::string> search_domains;
};

}  // namespace vigrel
