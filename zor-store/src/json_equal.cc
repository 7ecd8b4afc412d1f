// Equality of stored JSON values, as the peer-address store decides whether a value changed.
// The library's own operator== differs on two points: it compares objects of the ordered type
// by key order, and it takes 1 and 1.0 for equal.
#include <algorithm>
#include <cstdint>

#include "zor/store/json.h"

namespace zor::store {
namespace {

bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One of each: equal only when the signed one is not negative and the values agree.
  const Json& signed_one = a_unsigned ? b : a;
  const Json& unsigned_one = a_unsigned ? a : b;
  const std::int64_t s = signed_one.get<std::int64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // is_number_integer holds for signed and unsigned integers alike.
  if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array:
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), json_equal);
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, member] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !json_equal(member, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace zor::store
