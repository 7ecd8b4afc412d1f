#include "zor/proto/sodium.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace zor::proto {

void ensure_sodium() {
  // Magic statics make the first call the only one that runs sodium_init.
  static const bool started = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)started;
}

}  // namespace zor::proto
