// One multicast DNS datagram from the local network. The decoder refuses or returns a message
// within its limits; a message it returns is written again (uncompressed) and read back as the
// same message. What the querier and the responder take from it stays within their own limits:
// at most 16 addresses per record, each once, none a wildcard or group, none on port 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mdns/dns_message.h"
#include "mdns/endpoint_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::net::mdns;
  using zor::fuzz::require;
  const zor::fuzz::Input input(data, size);

  const auto message = decode_dns_message(input);
  if (!message) return 0;
  const std::size_t entries = message->questions.size() + message->answers.size() +
                              message->authorities.size() + message->additionals.size();
  require(entries <= kMaxEntries);

  for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
    for (const auto& record : *section) {
      const auto strings = decode_txt(record.data);
      if (!strings) continue;
      const auto again = encode_txt(*strings);
      require(again.has_value() && *again == record.data);
    }
  }

  const auto encoded = encode_dns_message(*message);
  if (encoded) {
    const auto reread = decode_dns_message(*encoded);
    require(reread.has_value() && *reread == *message);
  } else {
    // Names and data as read always fit; only the written-out size can outgrow a datagram.
    require(encoded.error() == DnsError::kMessageTooLong);
  }

  for (const auto& found : announcements_in(*message)) {
    require(found.addresses.size() <= kMaxAddresses);
    for (auto it = found.addresses.begin(); it != found.addresses.end(); ++it) {
      require(!it->address().is_unspecified() && !it->address().is_multicast());
      require(it->port() != 0);
      require(std::find(found.addresses.begin(), it, *it) == it);
    }
    const DnsRecord current = endpoint_record(found.key, found.addresses, kRecordTtl);
    static_cast<void>(query_wants(*message, found.key, current));
  }
  return 0;
}
