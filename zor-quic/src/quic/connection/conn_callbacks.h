// The ngtcp2 callback table shared by every connection: the crypto helpers where ngtcp2's GnuTLS
// glue does the work, and thin functions that forward everything else to the ConnImpl that is the
// connection's user data.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace zor::quic::detail {

const ngtcp2_callbacks& callbacks();

}  // namespace zor::quic::detail
