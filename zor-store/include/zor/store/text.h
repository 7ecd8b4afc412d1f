// Text helpers: UTF-8 validation and Unicode white-space trimming.
#pragma once

#include <string_view>

namespace zor::store {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space (U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A, 2028, 2029,
// 202F, 205F, 3000) at both ends. The input must be valid UTF-8.
std::string_view trim_unicode_ws(std::string_view text);

}  // namespace zor::store
