// One-time libsodium start-up shared by every library of the node.
#pragma once

namespace zor::proto {

// Initialises libsodium on first use; safe to call from any thread, any number of times.
// Stops the program with a fixed message when the library cannot start (no randomness source),
// since no key could be made safely without it.
void ensure_sodium();

}  // namespace zor::proto
