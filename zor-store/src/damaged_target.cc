/*
 * Judges the target by reading and decoding its text; a read failure other than absence, invalid
 * UTF-8 included, counts as damage.
 */
#include "damaged_target.h"

namespace zor::store {

IoResult set_aside_if_damaged(const std::filesystem::path& target,
                              bool (*loads)(std::string_view text)) {
  const auto text = fs_read_to_string(target);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return {};
  if (text && loads(*text)) return {};
  return move_aside_damaged(target);
}

}  // namespace zor::store
