// Status lines of the local-network lookup on standard error, each "<TAG>: <text>" in one
// write(2), so concurrent lines never interleave. Write errors are dropped.
//
//   mdns_status_line("MDNS_OFF", "no link could be joined; local-network lookup off");
//
// Each distinct line is written once per process: every endpoint bound on a host without
// multicast (a meet endpoint each window, for one) would otherwise repeat the same news.
#pragma once

#include <string_view>

namespace zor::net::mdns {

void mdns_status_line(std::string_view tag, std::string_view text);

}  // namespace zor::net::mdns
