// Who is charged for a container and for each of its stacks, as the save
// file carries it, so that after a restart the same players and address
// blocks hold them again and give back exactly that when they go.
//
// A record is the container's identity (its wire encoding), a 16-bit count
// of payers and the payers, the creator's index among them (16 bits), then
// a 16-bit entry count and each entry's payer index, in the order of the
// container's snapshot. A payer is a player id (8 bytes, 0 for nobody), the
// block's family (1 byte: 0, 4 or 6) and its bits (8 bytes): 17 bytes.
// Listing each payer once keeps the record small: a container of 65,535
// stacks one player added takes 131 KB of indices, where a payer per stack
// would take 1.1 MB, more than a save record may hold. At most
// `max_listed_payers` payers are listed, 4,096 (70 KB): stacks of any
// further payer are written as nobody's, so the record is always under
// 2 + 4,096 x 17 + 2 + 2 + 65,535 x 2 = 200,758 bytes plus the identity.
// An index past the list reads as nobody. The container store keeps each
// record encoded once when the container changes, beside its snapshot
// (shared_records.hpp).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/container_values.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

// Who is charged for a container or a stack: the player who brought it in
// and the address block it came from then. No player: nobody (restored from
// a save that does not say).
struct ContainerPayer {
    std::optional<protocol::PlayerId> player;
    AddressBlock block;
    friend bool operator==(const ContainerPayer&, const ContainerPayer&) = default;
};

struct ContainerPayerRecord {
    protocol::ContainerIdentity container;
    ContainerPayer creator;
    std::vector<ContainerPayer> adders;  // adders[i] is charged for the snapshot's entries[i]
    friend bool operator==(const ContainerPayerRecord&, const ContainerPayerRecord&) = default;
};

inline constexpr std::size_t max_listed_payers = 4096;

// At most `protocol::max_list_elements` adders are written: a container holds
// no more entries than its snapshot's 16-bit count.
protocol::Bytes encode_container_payer_record(const protocol::ContainerIdentity& container,
                                              const ContainerPayer& creator, std::span<const ContainerPayer> adders);
// Reserves nothing before it has checked that the body holds every payer
// and index its counts name.
protocol::DecodeResult<ContainerPayerRecord> decode_container_payer_record(protocol::ByteSpan body);

}  // namespace vyr::server
