#pragma once
// Query strings as the service has always received them, and the rule that
// decides which addresses are pinned.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vigrel::account {

// A query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// Builds "k1=v1&k2=v2" with the keys in alphabetical order.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

// url with the password of its user information replaced by "xxxxx", the
// form every log line and error text shows.
std::string RedactURL(std::string_view url);

// Whether requests to api are pinned to the product's own authorities: an
// address that does not parse, or an https address on SiteHost or one of
// its sub-domains (letter case and one trailing dot ignored).
bool PinsAddress(std::string_view api);

}  // namespace vigrel::account
