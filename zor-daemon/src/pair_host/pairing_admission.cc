/*
 * Builds roster entries for this node and for a joiner, and turns the joiner's live connection
 * into a stored address. The roster is changed only in memory here: admit_joiner saves it once
 * both the tombstone and the entry are settled. The peer-address store is written at once, by
 * seed_peer_addr. Both it and merge_joiner_entry read the address from the connection for
 * themselves, so one may find an address and the other none if the connection closes in between.
 */
#include "pair_host/pairing_admission.h"

#include <cstdint>
#include <string>
#include <utility>

#include "pair_host/pairing_responder.h"
#include "status/status_line.h"
#include "zor/daemon/machine/machine_id.h"
#include "zor/net/endpoint.h"
#include "zor/store/fs.h"
#include "zor/store/paths.h"
#include "zor/store/peer_addr_store.h"

namespace zor::daemon {

void upsert_own_entries(store::RosterStore& roster, const store::SubnetStore& subnets,
                        std::string_view own_id_hex) {
  // Without a subnet there is no entry to make, and no reason to create a machine-id file.
  if (subnets.subnets.empty()) return;
  // Everything but the subnet name is gathered before the loop, so with three subnets the three
  // entries agree in label, machine identifier, time and epoch.
  const std::string label = store::host_label().value_or("");
  const std::string machine_id = local_machine_id().value_or("");
  const std::string last_seen = std::to_string(pairing_now());
  const std::uint64_t lease_epoch = store::read_epoch().value;
  for (const store::SubnetRecord& record : subnets.subnets) {
    roster.upsert(record.name, own_id_hex, label, machine_id, std::nullopt, last_seen, lease_epoch);
  }
}

store::MergeOutcome merge_joiner_entry(store::RosterStore& roster, std::string_view subnet,
                                       std::string_view joiner_id_hex,
                                       const std::optional<net::pairing::JoinerIntro>& intro,
                                       const quic::Connection& conn) {
  store::RosterEntry entry;
  entry.pubkey_hex = joiner_id_hex;
  entry.subnet = subnet;
  if (intro) {
    entry.label = intro->label;
    entry.machine_id = intro->machine_id;
  }
  entry.address = joiner_address_json(conn);
  entry.last_seen = std::to_string(pairing_now());
  entry.lease_epoch = 0;
  return roster.merge(std::move(entry));
}

std::optional<store::Json> joiner_address_json(const quic::Connection& conn) {
  const net::AddressRecord record = net::remote_endpoint_addr(conn);
  // An empty record becomes no address at all, so that neither store holds a JSON value with
  // nothing to dial.
  if (record.addrs.empty()) return std::nullopt;
  return record.to_json();
}

void seed_peer_addr(const quic::Connection& conn, std::string_view joiner_id_hex) {
  std::optional<store::Json> address = joiner_address_json(conn);
  if (!address) return;
  auto recorded =
      store::PeerAddrStore::record(store::peer_addrs_path(), joiner_id_hex, std::move(*address));
  // The failure goes no further than the status line, since the caller gets no result to act on.
  if (recorded) return;
  internal::write_status_line("PEER_ADDR_SEED_FAIL:" + std::string(joiner_id_hex) + ": " +
                              store::io_error_text(recorded.error()) + "\n");
}

}  // namespace zor::daemon
