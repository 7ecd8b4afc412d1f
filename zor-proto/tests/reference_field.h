// Test support: powers in the field by plain square-and-multiply over the exponent's bits, with
// every square taken as a product, so the addition chain and the dedicated square are checked
// against arithmetic that uses neither.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "field25519.h"

namespace zor::proto::testing {

// a^e, where e has the bits from `top` down to 0 set except those in `clear`.
inline internal::Fe pow_by_bits(const internal::Fe& a, int top, std::initializer_list<int> clear) {
  internal::Fe r = internal::fe_one();
  for (int bit = top; bit >= 0; --bit) {
    r = internal::fe_mul(r, r);
    if (std::find(clear.begin(), clear.end(), bit) == clear.end()) r = internal::fe_mul(r, a);
  }
  return r;
}

// a^((p-5)/8): 2^252 - 3 has bits 251..0 set except bit 1.
inline internal::Fe reference_pow_p58(const internal::Fe& a) { return pow_by_bits(a, 251, {1}); }

// a^(p-2): 2^255 - 21 has bits 254..0 set except bits 4 and 2.
inline internal::Fe reference_invert(const internal::Fe& a) { return pow_by_bits(a, 254, {4, 2}); }

}  // namespace zor::proto::testing
