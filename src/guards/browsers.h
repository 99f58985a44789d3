#pragma once
// The browser guards: policies at start and every ten minutes, portable
// copies every minute, extensions every half hour (scheduled in guards.cpp).
#include <string>
#include <string_view>

#include "guards/host.h"
#include "guards/state.h"

namespace vigrel::guards {

// Lower case, a-z and 0-9 kept, every other character a "-", outer ones cut.
std::string slug(std::string_view name);

void applyBrowserPolicies(Host& h, State& s);
void checkPortableBrowsers(Host& h, State& s);
void checkExtensions(Host& h, State& s);

}  // namespace vigrel::guards
