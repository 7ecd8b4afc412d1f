/*
 * Queries and edits the in-memory registry, which maps an id to its list of instances, and words
 * the errors met when reading one. Removing nodes also drops ids left without instances, so the id
 * listing afterwards shows just those that still have some. The shortening of ids counts UTF-8
 * characters, not bytes, so that a cut does not split a well-formed character.
 */
#include "zor/net/registry.h"

#include <algorithm>

namespace zor::net {
namespace {

std::string_view expected_text(RegistryReadError::Expected expected) {
  switch (expected) {
    case RegistryReadError::Expected::kSubnetRegistry:
      return "struct SubnetRegistry";
    case RegistryReadError::Expected::kInstance:
      return "struct Instance";
    case RegistryReadError::Expected::kInstanceElements:
      return "struct Instance with 9 elements";
    case RegistryReadError::Expected::kNodeLabel:
      return "struct NodeLabel";
    case RegistryReadError::Expected::kNodeLabelElements:
      return "struct NodeLabel with 2 elements";
    case RegistryReadError::Expected::kStatus:
      return "variant identifier";
  }
  return "struct SubnetRegistry";
}

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the character that starts at `pos`; a byte that starts no complete UTF-8 sequence
// stands alone.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  }
  // A sequence cut off by the end of the text counts as one byte, which also keeps the loop below
  // in bounds.
  if (length == 1 || pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return 1;
  }
  return length;
}

}  // namespace

std::string to_string(const RegistryReadError& error) {
  std::string text = "instance registry: expected ";
  text += expected_text(error.expected);
  text += ": ";
  text += store::to_string(error.cause);
  return text;
}

// Returns the number of instances removed, not of nodes: a node listed under three ids counts
// three times.
std::size_t SubnetRegistry::remove_nodes(std::span<const std::string> nodes) {
  std::size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    std::vector<Instance>& instances = it->second;
    removed += std::erase_if(instances, [nodes](const Instance& instance) {
      return std::find(nodes.begin(), nodes.end(), instance.node) != nodes.end();
    });
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns. An id
    // whose list was already empty is dropped too.
    it = instances.empty() ? by_id.erase(it) : std::next(it);
  }
  return removed;
}

std::vector<std::string> registry_ids(const SubnetRegistry& registry) {
  std::vector<std::string> ids;
  ids.reserve(registry.by_id.size());
  for (const auto& entry : registry.by_id) ids.push_back(entry.first);
  return ids;
}

// The span points into the registry and is valid until that list is changed or removed. An unknown
// id gives an empty span, the same as an id with an empty list.
std::span<const Instance> instances_of(const SubnetRegistry& registry, std::string_view id) {
  const auto found = registry.by_id.find(id);
  if (found == registry.by_id.end()) return {};
  return found->second;
}

std::string short_id(std::string_view text) {
  constexpr int kCharacters = 8;
  std::size_t end = 0;
  for (int taken = 0; taken < kCharacters && end < text.size(); ++taken) {
    // char_length is at least 1 and stays within the text, so the loop advances and the cut is in
    // range. Four two-byte characters followed by "abcdef" are cut after "abcd", at byte 12.
    end += char_length(text, end);
  }
  return std::string(text.substr(0, end));
}

}  // namespace zor::net
