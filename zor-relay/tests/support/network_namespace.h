// A network namespace of a test's own, for sources the machine does not have: its loopback
// interface is up and takes every address of 2001:db8::/32 (the documentation prefix) as its
// own, so that clients can connect from many IPv6 networks to a relay on [::1].
//
//   auto made = run_in_network_namespace([&] { ...start the relay, connect... });
//   if (!made) GTEST_SKIP() << made.error();
//
// Needs CAP_SYS_ADMIN and the `ip` program; where either is missing the body does not run.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace zor::relay::testing {

// Runs `body` on a thread of its own inside a new network namespace and waits for it; the
// threads and processes `body` starts are in that namespace too, and it ends with them. Errors:
// why no namespace could be made.
std::expected<void, std::string> run_in_network_namespace(const std::function<void()>& body);

}  // namespace zor::relay::testing
