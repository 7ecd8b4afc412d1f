// The real zor-relay program on loopback, with a CA and certificate made for each test: who it
// lets in, what it forwards, and what ends a link while it keeps serving the others.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "support/relay_program_fixture.h"

namespace zor::relay {
namespace {

using testing::Answer;
using testing::RelayProgramTest;
using testing::TestRelayClient;
using testing::text_bytes;

TEST_F(RelayProgramTest, ForwardsBetweenKeysAnswersPingsAndSaysWhenAKeyIsGone) {
  start_relay();
  EXPECT_EQ(relay_->listen_line(),
            "zor-relay listening on 127.0.0.1:" + std::to_string(relay_->port()));
  runner_.run([&]() -> asio::awaitable<void> {
    co_await expect_forwarding(1, 2);
    auto a = co_await client(3);
    CO_ASSERT(a.has_value());
    Key nobody;
    nobody.fill(0x55);
    CO_ASSERT((co_await (*a)->send(FrameType::kSend, nobody, text_bytes("x"))).has_value());
    auto gone = co_await (*a)->next();
    CO_ASSERT(gone.has_value());
    EXPECT_EQ(gone->type, FrameType::kGone);
    EXPECT_EQ(gone->key, std::vector<std::uint8_t>(nobody.begin(), nobody.end()));
    const auto nonce = text_bytes("12345678");
    CO_ASSERT((co_await (*a)->send(FrameType::kPing, {}, nonce)).has_value());
    auto pong = co_await (*a)->next();
    CO_ASSERT(pong.has_value());
    EXPECT_EQ(pong->type, FrameType::kPong);
    EXPECT_EQ(pong->body, nonce);
  });
}

TEST_F(RelayProgramTest, OneKeyOnTwoLinksKeepsEachSenderOnOneOfThem) {
  start_relay();
  runner_.run([&]() -> asio::awaitable<void> {
    auto holder1 = co_await client(9);
    auto holder2 = co_await client(9);
    auto sender = co_await client(10);
    CO_ASSERT(holder1.has_value() && holder2.has_value() && sender.has_value());
    for (int i = 0; i < 5; ++i) {
      CO_ASSERT((co_await (*sender)->send(FrameType::kSend, (*holder1)->key(), text_bytes("p")))
                    .has_value());
    }
    // Every datagram of the pair goes to the same holder: the other one gets none of them. A
    // ping through each holder's own link shows where the link stands.
    int got1 = 0;
    int got2 = 0;
    for (auto* holder : {&*holder1, &*holder2}) {
      CO_ASSERT(
          (co_await (*holder)->send(FrameType::kPing, {}, text_bytes("00000000"))).has_value());
      for (;;) {
        auto frame = co_await (*holder)->next();
        CO_ASSERT(frame.has_value());
        if (frame->type == FrameType::kPong) break;
        EXPECT_EQ(frame->type, FrameType::kReceive);
        ++(holder == &*holder1 ? got1 : got2);
      }
    }
    EXPECT_EQ(got1 + got2, 5);
    EXPECT_TRUE(got1 == 0 || got2 == 0) << got1 << " and " << got2;
  });
}

TEST_F(RelayProgramTest, BadAnswersAreRefusedWhileOthersAreServed) {
  start_relay();
  runner_.run([&]() -> asio::awaitable<void> {
    auto victim = co_await client(20);
    CO_ASSERT(victim.has_value());
    struct Row {
      const char* name;
      Answer answer;
    };
    const Row rows[] = {
        {"another's key", Answer{Answer::Kind::kOtherKey, (*victim)->key(), {}}},
        {"a bad signature", Answer{Answer::Kind::kFlippedSignature, {}, {}}},
        {"a replayed answer",
         Answer{Answer::Kind::kGiven, (*victim)->key(), (*victim)->signature()}},
    };
    // Rows are named in the messages: a trace cannot follow a coroutine across threads.
    for (const auto& row : rows) {
      auto refused = co_await client(21, row.answer);
      CO_ASSERT(!refused.has_value());
      EXPECT_EQ(refused.error().code, LinkErrorCode::kRefused)
          << row.name << ": " << refused.error().message();
      co_await expect_forwarding(22, 23);
    }
  });
}

TEST_F(RelayProgramTest, UnknownOrOversizedFramesEndOnlyThatLink) {
  start_relay();
  runner_.run([&]() -> asio::awaitable<void> {
    struct Row {
      const char* name;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Row> rows = {
        {"unknown type", {0x42, 0, 0}},
        {"oversized send", {4, 0xff, 0xff, 1, 2, 3}},
        {"a frame only the relay sends", {5, 0, 40}},
    };
    std::vector<std::uint8_t> second_answer;
    append_frame(second_answer, FrameType::kAnswer, Key{}, Signature{});
    rows.push_back({"a second answer", second_answer});
    for (const auto& row : rows) {
      auto bad = co_await client(30);
      CO_ASSERT(bad.has_value());
      CO_ASSERT((co_await (*bad)->send_raw(row.bytes)).has_value());
      auto end = co_await (*bad)->next();
      CO_ASSERT(!end.has_value());
      EXPECT_EQ(end.error().code, LinkErrorCode::kClosed) << row.name;
      co_await expect_forwarding(31, 32);
    }
  });
}

TEST_F(RelayProgramTest, AClientThatNeverReadsLosesDatagramsAndHoldsUpNobody) {
  start_relay({"--queue-bytes", "65536"});
  runner_.run([&]() -> asio::awaitable<void> {
    auto sleeper = co_await client(40);
    auto a = co_await client(41);
    auto b = co_await client(42);
    CO_ASSERT(sleeper.has_value() && a.has_value() && b.has_value());
    // Far more than the sleeper's queue and socket buffers take.
    const std::vector<std::uint8_t> datagram(1200, 0x77);
    for (int i = 0; i < 6000; ++i) {
      CO_ASSERT((co_await (*a)->send(FrameType::kSend, (*sleeper)->key(), datagram)).has_value());
    }
    CO_ASSERT(
        (co_await (*a)->send(FrameType::kSend, (*b)->key(), text_bytes("still here"))).has_value());
    auto got = co_await (*b)->next();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->body, text_bytes("still here"));
  });
}

TEST_F(RelayProgramTest, CertificatesThatDoNotVerifyAreRefused) {
  start_relay();
  auto other = testkit::make_test_pki(dir_.path(), {"127.0.0.1"}, "other-");
  ASSERT_TRUE(other.has_value()) << other.error();
  struct Row {
    const char* name;
    std::string ca_file;
    std::string host;
  };
  const Row rows[] = {
      {"signed by a CA the client does not trust", other->ca_file, "127.0.0.1"},
      {"naming another host", pki_.ca_file, "elsewhere.test"},
  };
  for (const auto& row : rows) {
    runner_.run([&]() -> asio::awaitable<void> {
      auto link = co_await TestRelayClient::connect_tls(relay_->port(), row.ca_file, row.host);
      CO_ASSERT(!link.has_value());
      EXPECT_TRUE(link.error().message().starts_with("relay tls: certificate does not verify"))
          << row.name << ": " << link.error().message();
    });
  }
  runner_.run([&]() -> asio::awaitable<void> { co_await expect_forwarding(50, 51); });
}

TEST_F(RelayProgramTest, SilentClientsAndClientsPastTheCapAreClosed) {
  // Time enough for the TLS handshake on a busy machine under a sanitizer.
  start_relay({"--handshake-timeout-ms", "1000", "--max-clients", "2"});
  runner_.run([&]() -> asio::awaitable<void> {
    // Through TLS, then silent: the relay's challenge comes, then the end of the link.
    auto silent = co_await TestRelayClient::connect_tls(relay_->port(), pki_.ca_file, "127.0.0.1");
    CO_ASSERT(silent.has_value());
    auto challenge = co_await (*silent)->next();
    CO_ASSERT(challenge.has_value());
    EXPECT_EQ(challenge->type, FrameType::kChallenge);
    auto end = co_await (*silent)->next();
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().code, LinkErrorCode::kClosed);

    auto first = co_await client(60);
    auto second = co_await client(61);
    CO_ASSERT(first.has_value() && second.has_value());
    auto third = co_await client(62);
    EXPECT_FALSE(third.has_value());
  });
}

TEST_F(RelayProgramTest, StopsCleanlyOnSigterm) {
  start_relay();
  std::unique_ptr<TestRelayClient> kept;
  runner_.run([&]() -> asio::awaitable<void> {
    auto a = co_await client(70);
    CO_ASSERT(a.has_value());
    kept = std::move(*a);
  });
  EXPECT_EQ(relay_->stop(), 0);
  runner_.run([&]() -> asio::awaitable<void> {
    auto end = co_await kept->next();
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().code, LinkErrorCode::kClosed);
    kept.reset();
  });
}

TEST_F(RelayProgramTest, StartFailuresExitWithAReason) {
  // A port that is taken: the relay's own, while it runs.
  start_relay();
  const std::string taken = "127.0.0.1:" + std::to_string(relay_->port());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;
  };
  const Row rows[] = {
      {"no options", {}, 2, "zor-relay: --listen, --cert and --key are required"},
      {"unknown option", {"--colour", "red"}, 2, "zor-relay: bad option --colour red"},
      {"no rate", {"--client-rate", "0"}, 2, "zor-relay: bad option --client-rate 0"},
      {"a rate that is no number",
       {"--client-rate", "fast"},
       2,
       "zor-relay: bad option --client-rate fast"},
      {"no handshake slot per source",
       {"--max-pending-per-source", "0"},
       2,
       "zor-relay: bad option --max-pending-per-source 0"},
      {"bad port",
       {"--listen", "127.0.0.1:70000", "--cert", pki_.cert_file, "--key", pki_.key_file},
       2,
       "zor-relay: --listen: bad port in 127.0.0.1:70000"},
      {"unreadable certificate",
       {"--listen", "127.0.0.1:0", "--cert", (dir_ / "missing.pem").string(), "--key",
        pki_.key_file},
       1,
       "zor-relay: relay credentials: "},
      {"port in use",
       {"--listen", taken, "--cert", pki_.cert_file, "--key", pki_.key_file},
       1,
       "zor-relay: cannot listen on 127.0.0.1:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = testkit::run_program(ZOR_RELAY_PROGRAM, row.args);
    EXPECT_EQ(result.status, row.status);
    EXPECT_TRUE(result.stderr_text.starts_with(row.error)) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
  }
}

TEST_F(RelayProgramTest, OptionValuesOutsideTheirRangeAreRefused) {
  // Everything else is good, so the value alone is what the program refuses.
  const std::vector<std::string> good = {"--listen",     "127.0.0.1:0", "--cert",
                                         pki_.cert_file, "--key",       pki_.key_file};
  struct Row {
    const char* name;
    const char* option;
    const char* value;
    const char* error;
  };
  const Row rows[] = {
      {"a handshake time-out that would wrap negative", "--handshake-timeout-ms",
       "9223372036854775808",
       "zor-relay: bad option --handshake-timeout-ms 9223372036854775808: must be a whole number "
       "from 1 to 86400000"},
      {"a hello time-out that would wrap negative", "--hello-timeout-ms", "18446744073709551615",
       "zor-relay: bad option --hello-timeout-ms 18446744073709551615: must be a whole number "
       "from 1 to 86400000"},
      {"an answer time-out longer than a day", "--answer-timeout-ms", "86400001",
       "zor-relay: bad option --answer-timeout-ms 86400001: must be a whole number from 1 to "
       "86400000"},
      {"no answer time", "--answer-timeout-ms", "0",
       "zor-relay: bad option --answer-timeout-ms 0: must be a whole number from 1 to 86400000"},
      {"a client cap that overflows the descriptor sum", "--max-clients", "18446744073709551615",
       "zor-relay: bad option --max-clients 18446744073709551615: must be a whole number from 1 "
       "to 1073741824"},
      {"a pending cap that overflows the descriptor sum", "--max-pending", "18446744073709551600",
       "zor-relay: bad option --max-pending 18446744073709551600: must be a whole number from 1 "
       "to 1073741824"},
      {"no client per source", "--max-clients-per-source", "0",
       "zor-relay: bad option --max-clients-per-source 0: must be a whole number from 1 to "
       "1073741824"},
      {"a queue smaller than one frame", "--queue-bytes", "1",
       "zor-relay: bad option --queue-bytes 1: must be a whole number from 2083 to 1073741824 "
       "(one largest frame at least)"},
      {"a queue one byte short of a frame", "--queue-bytes", "2082",
       "zor-relay: bad option --queue-bytes 2082: must be a whole number from 2083 to 1073741824 "
       "(one largest frame at least)"},
      {"a rate past every link", "--client-rate", "1099511627777",
       "zor-relay: bad option --client-rate 1099511627777: must be a whole number from 1 to "
       "1099511627776"},
      {"a number past 64 bits", "--max-pending-per-source", "18446744073709551616",
       "zor-relay: bad option --max-pending-per-source 18446744073709551616: must be a whole "
       "number from 1 to 1073741824"},
      {"a negative number", "--max-clients", "-1",
       "zor-relay: bad option --max-clients -1: must be a whole number from 1 to 1073741824"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto args = good;
    args.insert(args.end(), {row.option, row.value});
    auto result = testkit::run_program(ZOR_RELAY_PROGRAM, args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.stderr_text.starts_with(std::string(row.error) + "\n"))
        << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
  }
}

TEST_F(RelayProgramTest, ValuesAtTheEndsOfTheirRangesAreTaken) {
  ASSERT_NO_FATAL_FAILURE(start_relay(
      {"--queue-bytes", "2083", "--handshake-timeout-ms", "86400000", "--hello-timeout-ms",
       "86400000", "--answer-timeout-ms", "86400000", "--max-clients", "1073741824",
       "--max-clients-per-source", "1073741824", "--client-rate", "1099511627776"}));
  runner_.run([&]() -> asio::awaitable<void> { co_await expect_forwarding(80, 81); });
}

TEST_F(RelayProgramTest, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto result = testkit::run_program(ZOR_RELAY_PROGRAM, {flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_TRUE(result.stdout_text.starts_with("usage: zor-relay --listen HOST:PORT"))
        << result.stdout_text;
    for (const char* option :
         {"--max-clients-per-source N", "--answer-timeout-ms N", "--queue-bytes N", "--help"}) {
      EXPECT_NE(result.stdout_text.find(option), std::string::npos) << option;
    }
  }
  // The same text follows a refusal, on standard error.
  auto help = testkit::run_program(ZOR_RELAY_PROGRAM, {"--help"});
  auto refused = testkit::run_program(ZOR_RELAY_PROGRAM, {"--colour", "red"});
  EXPECT_TRUE(refused.stderr_text.ends_with(help.stdout_text)) << refused.stderr_text;
}

TEST_F(RelayProgramTest, CredentialErrorsNameTheFileAndWhatIsWrong) {
  auto other = testkit::make_test_pki(dir_.path(), {"127.0.0.1"}, "other-");
  ASSERT_TRUE(other.has_value()) << other.error();
  const auto write = [&](const char* name, std::string_view text) {
    const auto path = (dir_ / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    }
    return path;
  };
  const auto missing = (dir_ / "missing.pem").string();
  const auto empty = write("empty.pem", "");
  const auto garbage = write("garbage.pem", "this is no certificate\n");
  const auto bad_base64 =
      write("bad-base64.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  const auto bad_key_base64 =
      write("bad-key.pem", "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n");
  const auto folder = dir_.path().string();
  struct Row {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;
  };
  const std::string prefix = "zor-relay: relay credentials: ";
  const Row rows[] = {
      {"missing certificate", missing, pki_.key_file, prefix + missing + ": no such file\n"},
      {"missing key", pki_.cert_file, missing, prefix + missing + ": no such file\n"},
      {"empty certificate", empty, pki_.key_file, prefix + empty + ": empty file\n"},
      {"empty key", pki_.cert_file, empty, prefix + empty + ": empty file\n"},
      {"a folder for the certificate", folder, pki_.key_file,
       prefix + folder + ": cannot read: Is a directory\n"},
      {"garbage for the certificate", garbage, pki_.key_file,
       prefix + garbage + ": not a PEM certificate: "},
      {"bad Base64 in the certificate", bad_base64, pki_.key_file,
       prefix + bad_base64 + ": not a PEM certificate: "},
      {"garbage for the key", pki_.cert_file, garbage,
       prefix + garbage + ": not a PEM private key: "},
      {"bad Base64 in the key", pki_.cert_file, bad_key_base64,
       prefix + bad_key_base64 + ": not a PEM private key: "},
      {"a certificate for the key", pki_.cert_file, pki_.cert_file,
       prefix + pki_.cert_file + ": not a PEM private key: "},
      {"another certificate's key", pki_.cert_file, other->key_file,
       prefix + other->key_file + ": not the key of the certificate in " + pki_.cert_file + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = testkit::run_program(
        ZOR_RELAY_PROGRAM, {"--listen", "127.0.0.1:0", "--cert", row.cert, "--key", row.key});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.stderr_text.starts_with(row.error)) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
  }
}

}  // namespace
}  // namespace zor::relay
