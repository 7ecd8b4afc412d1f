// Test support: reading a "PAIR_MEET_UP" line back, as a joiner without an address lookup must.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor::daemon::testing {

// Whether `line` is exactly the line of a loopback meet point of (subnet, step): the derived
// identifier in both places and the two loopback addresses with their ports.
bool is_loopback_meet_up_line(const std::string& line, std::string_view subnet, std::uint64_t step);

// The socket addresses listed as Ip(...) in the line's address record.
std::vector<asio::ip::udp::endpoint> meet_addresses_of(std::string_view line);

}  // namespace zor::daemon::testing
