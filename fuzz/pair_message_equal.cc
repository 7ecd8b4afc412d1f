/*
 * Compares two decoded pairing messages and turns one back into payload bytes. same_message checks
 * the kinds, then visits the first message's variant, and overload resolution picks the
 * same_fields for that kind. reencode probes the kinds one by one and passes the fields to the
 * matching encoder.
 */
#include "pair_message_equal.h"

#include <type_traits>
#include <variant>

#include "roster_equal.h"

namespace zor::fuzz {
namespace {

using net::pairing::PairMessage;

bool same_fields(const PairMessage::Hello& a, const PairMessage::Hello& b) {
  return a.subnet == b.subnet && a.step == b.step && a.intro == b.intro;
}
bool same_fields(const PairMessage::Announce& a, const PairMessage::Announce& b) {
  return a.epoch == b.epoch;
}
bool same_fields(const PairMessage::Spake1& a, const PairMessage::Spake1& b) {
  return a.msg == b.msg;
}
bool same_fields(const PairMessage::Spake2& a, const PairMessage::Spake2& b) {
  return a.msg == b.msg && a.tag == b.tag;
}
bool same_fields(const PairMessage::Confirm& a, const PairMessage::Confirm& b) {
  return a.tag == b.tag;
}
bool same_fields(const PairMessage::Done& a, const PairMessage::Done& b) { return a.ok == b.ok; }
bool same_fields(const PairMessage::Seed& a, const PairMessage::Seed& b) {
  // The lists compare in order, so the same members in another sequence count as different.
  return a.seed == b.seed && a.epoch == b.epoch &&
         same_roster(a.members, a.tombstones, b.members, b.tombstones);
}
bool same_fields(const PairMessage::Abort& a, const PairMessage::Abort& b) {
  return a.reason == b.reason && a.value == b.value;
}

}  // namespace

bool same_message(const PairMessage& a, const PairMessage& b) {
  // Must come before the visit: the visitor dereferences b.get_if<T>() unchecked, which is sound
  // only when both messages hold the same kind.
  if (a.kind() != b.kind()) return false;
  return std::visit(
      [&b](const auto& fields) {
        using T = std::decay_t<decltype(fields)>;
        // A kind added to the variant needs its own same_fields overload for this call to compile.
        return same_fields(fields, *b.get_if<T>());
      },
      a.value());
}

std::optional<proto::Bytes> reencode(const PairMessage& message) {
  namespace wire = net::pairing;
  if (const auto* abort = message.get_if<PairMessage::Abort>()) {
    return wire::encode_abort(abort->reason, abort->value);
  }
  if (const auto* announce = message.get_if<PairMessage::Announce>()) {
    return wire::encode_announce(announce->epoch);
  }
  if (const auto* spake2 = message.get_if<PairMessage::Spake2>()) {
    return wire::encode_spake2(spake2->msg, spake2->tag);
  }
  if (const auto* done = message.get_if<PairMessage::Done>()) return wire::encode_done(done->ok);
  if (const auto* seed = message.get_if<PairMessage::Seed>()) {
    return wire::encode_seed(seed->seed, seed->epoch, seed->members, seed->tombstones);
  }
  // Callers take this as nothing to round-trip and stop quietly, so a kind that gains an encoder
  // goes unchecked until it has a branch above.
  return std::nullopt;
}

}  // namespace zor::fuzz
