// Durable records: the byte strings the save file and the legacy
// world-mutation snapshot keep for each piece of state. A record has exactly
// the layout its value has on the wire. Save files written by older versions
// hold an older layout for world mutations and containers, read by the
// decoders whose names end in `_v37`; nothing writes that layout any more.
//
// Every decoder reads from the start of its input and requires the record to
// fill it exactly. The environment, quest and global-variable record codecs
// live with their values (environment_values.hpp) and are re-exported here so
// the save-file code finds all six in one place.
#pragma once

#include "protocol/container_values.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {

// A world-mutation record from `r`. Records written before
// `recorded_at_secs` existed end after `authority_generation`; they read with
// a time of 0.
WorldMutationRecord read_world_mutation_record_from(ByteReader& r);

Bytes encode_world_mutation_record(const WorldMutationRecord& record);
DecodeResult<WorldMutationRecord> decode_world_mutation_record(ByteSpan bytes);
DecodeResult<WorldMutationRecord> decode_world_mutation_record_v37(ByteSpan bytes);

Bytes encode_container_snapshot(const ContainerSnapshot& snapshot);
DecodeResult<ContainerSnapshot> decode_container_snapshot(ByteSpan bytes);
DecodeResult<ContainerSnapshot> decode_container_snapshot_v37(ByteSpan bytes);

Bytes encode_container_transaction_result(const ContainerTransactionResult& result);
DecodeResult<ContainerTransactionResult> decode_container_transaction_result(ByteSpan bytes);
DecodeResult<ContainerTransactionResult> decode_container_transaction_result_v37(ByteSpan bytes);

}  // namespace vyr::protocol
