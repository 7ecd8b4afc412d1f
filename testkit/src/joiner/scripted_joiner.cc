#include "zor/testkit/scripted_joiner.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "zor/proto/big_endian.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/transcript.h"
#include "zor/testkit/test_joiner.h"

namespace zor::testkit {
namespace {

using pairing::PairMessage;

// More frames than any ceremony sends, so a runaway peer cannot keep the joiner reading.
constexpr int kMaxFramesRead = 8;

// The joiner's answer to one message: nothing to say, a payload, or one of the hang-ups.
struct Answer {
  enum class Action { kNone, kWrite, kFinish, kReset, kClose };
  Action action = Action::kNone;
  proto::Bytes payload = {};
};

Answer turn_answer(const JoinerTurn& turn, proto::Bytes honest, const PairMessage::Spake2* spake2) {
  using Action = Answer::Action;
  if (const auto* send = std::get_if<SendPayload>(&turn)) return {Action::kWrite, send->payload};
  if (std::holds_alternative<ReflectTag>(turn) && spake2 != nullptr) {
    return {Action::kWrite, encode_confirm(spake2->tag)};
  }
  if (std::holds_alternative<FinishSending>(turn)) return {Action::kFinish};
  if (std::holds_alternative<ResetSending>(turn)) return {Action::kReset};
  if (std::holds_alternative<CloseConnection>(turn)) return {Action::kClose};
  return {Action::kWrite, std::move(honest)};
}

class JoinerTurns {
 public:
  JoinerTurns(const JoinerScript& script, const proto::NodePublicKey& own_key,
              const proto::NodePublicKey& acceptor_key, JoinerLog& log)
      : script_(script), own_key_(own_key), acceptor_key_(acceptor_key), log_(log) {}

  Answer answer(const PairMessage& message) {
    if (const auto* announce = message.get_if<PairMessage::Announce>()) {
      joiner_ = std::make_unique<TestJoiner>(
          pairing::TranscriptContext{script_.subnet, announce->epoch, script_.step, own_key_,
                                     acceptor_key_},
          script_.password);
      return turn_answer(script_.spake1, encode_spake1(joiner_->spake1_msg()), nullptr);
    }
    const auto* spake2 = message.get_if<PairMessage::Spake2>();
    if (spake2 == nullptr || joiner_ == nullptr) return {};
    auto tag = joiner_->answer_spake2(spake2->msg, spake2->tag);
    log_.responder_tag_ok = tag.has_value();
    if (!tag) tag = joiner_->initiator_tag_anyway(spake2->msg);
    // A Spake2 message no joiner could use leaves only the scripted deviations.
    proto::Bytes honest = tag ? encode_confirm(*tag) : proto::Bytes{};
    return turn_answer(script_.confirm, std::move(honest), spake2);
  }

 private:
  const JoinerScript& script_;
  proto::NodePublicKey own_key_;
  proto::NodePublicKey acceptor_key_;
  JoinerLog& log_;
  std::unique_ptr<TestJoiner> joiner_;
};

}  // namespace

bool stream_finished(const JoinerLog& log) {
  return log.ending.starts_with("pairing wire io: read len: stream ended early");
}

bool stream_dropped(const JoinerLog& log) {
  return log.ending.starts_with("pairing wire io: read len: stream reset by peer");
}

proto::Bytes frame_of(proto::ByteView payload) {
  const auto length = be32_bytes(static_cast<std::uint32_t>(payload.size()));
  proto::Bytes out(length.size() + payload.size());
  std::copy(length.begin(), length.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + length.size());
  return out;
}

asio::awaitable<JoinerLog> play_joiner(quic::Connection connection, proto::NodePublicKey own_key,
                                       JoinerScript script) {
  JoinerLog log;
  auto acceptor_key = proto::NodePublicKey::from_bytes(connection.remote_key());
  if (!acceptor_key) {
    log.ending = "acceptor key: " + acceptor_key.error().to_string();
    co_return log;
  }
  auto stream = co_await connection.open_bi();
  if (!stream) {
    log.ending = "open_bi: " + stream.error().message();
    co_return log;
  }
  const proto::Bytes first = script.first_frame
                                 ? *script.first_frame
                                 : frame_of(encode_hello(script.subnet, script.step, script.intro));
  auto wrote = co_await stream->send.write_all(first);
  if (!wrote) {
    log.ending = "write: " + wrote.error().message();
    co_return log;
  }

  JoinerTurns turns(script, own_key, *acceptor_key, log);
  for (int frames = 0; frames < kMaxFramesRead; ++frames) {
    auto message = co_await pairing::read_pair_frame(stream->recv);
    if (!message) {
      log.ending = message.error().to_string();
      co_return log;
    }
    log.received.push_back(*message);
    Answer answer = turns.answer(*message);
    switch (answer.action) {
      case Answer::Action::kNone:
        break;
      case Answer::Action::kFinish:
        stream->send.finish();
        break;
      case Answer::Action::kReset:
        stream->send.reset(kJoinerResetCode);
        break;
      case Answer::Action::kClose:
        connection.close(0, "");
        log.ending = "closed by the joiner";
        co_return log;
      case Answer::Action::kWrite:
        wrote = co_await stream->send.write_all(frame_of(answer.payload));
        if (!wrote) {
          log.ending = "write: " + wrote.error().message();
          co_return log;
        }
        break;
    }
  }
  log.ending = "too many frames";
  co_return log;
}

}  // namespace zor::testkit
