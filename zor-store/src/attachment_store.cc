// "attachment.json": an object whose key "detached" is an array of texts (a name given twice
// counts once), or an array holding that array as its only element.
#include "zor/store/attachment_store.h"

#include <array>

#include "zor/store/fs.h"
#include "zor/store/json_read.h"
#include "zor/store/paths.h"

namespace zor::store {
namespace {

// Because of the default, both {} and [] decode as a store with nothing detached.
constexpr std::array<RecordField, 1> kStoreFields{{{"detached", true}}};

JsonRead<AttachmentStore> decode_store(std::string_view text) {
  auto root = read_json_document(text);
  if (!root) return std::unexpected(root.error());
  auto fields = RecordFields<1>::of(*root, kStoreFields);
  if (!fields) return std::unexpected(fields.error());
  std::vector<std::string> names;
  // An absent key leaves `names` empty, while a null is a wrong type and fails the whole text. The
  // error stays inside `fields`, so finish() has to be checked before `names` is used.
  fields->read(0, names, [](const JsonNode& n) { return decode_array(n, decode_text); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  AttachmentStore store;
  store.detached.insert(std::make_move_iterator(names.begin()),
                        std::make_move_iterator(names.end()));
  return store;
}

}  // namespace

AttachmentStore AttachmentStore::empty() { return {}; }

AttachmentStore AttachmentStore::load() { return load_from(attachment_path()); }

// A missing, unreadable or malformed file all give the empty store, so the caller cannot tell them
// apart and no subnet counts as detached.
AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path) {
  const auto text = fs_read_to_string(path);
  if (!text) return empty();
  auto store = decode_store(*text);
  if (!store) return empty();
  return std::move(*store);
}

bool AttachmentStore::is_detached(std::string_view subnet) const {
  return detached.contains(subnet);
}

// Filters in place and keeps the order of the rest. Pointers into the vector, such as those from
// SubnetStore::find, must be looked up again afterwards.
void AttachmentStore::drop_detached(std::vector<SubnetRecord>& subnets) const {
  std::erase_if(subnets, [this](const SubnetRecord& record) { return is_detached(record.name); });
}

}  // namespace zor::store
