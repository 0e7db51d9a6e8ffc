#include "protocol/records.hpp"

namespace vyr::protocol {
namespace {

// The usual size of an encoded record; long plug-in names only grow it.
constexpr std::size_t record_capacity = 128;

}  // namespace

WorldMutationRecord read_world_mutation_record_from(ByteReader& r) {
    WorldMutationRecord record;
    record.sequence = r.read_u64();
    record.mutation = read_world_mutation(r);
    record.reporter = read_player_id(r);
    record.authority_generation = r.read_u64();
    // Older records end here; a record that goes on must carry the whole time.
    if (r.ok() && r.remaining() > 0) record.recorded_at_secs = r.read_u64();
    return record;
}

Bytes encode_world_mutation_record(const WorldMutationRecord& record) {
    return encode_value(record_capacity, record, write_world_mutation_record);
}

DecodeResult<WorldMutationRecord> decode_world_mutation_record(ByteSpan bytes) {
    return decode_value(bytes, read_world_mutation_record_from);
}

// The legacy-layout flag is consulted only by the mutation-kind and stack
// readers.
DecodeResult<WorldMutationRecord> decode_world_mutation_record_v37(ByteSpan bytes) {
    return decode_value(bytes, read_world_mutation_record_from, /*legacy=*/true);
}

Bytes encode_container_snapshot(const ContainerSnapshot& snapshot) {
    return encode_value(record_capacity, snapshot, write_container_snapshot);
}

DecodeResult<ContainerSnapshot> decode_container_snapshot(ByteSpan bytes) {
    return decode_value(bytes, read_container_snapshot);
}

DecodeResult<ContainerSnapshot> decode_container_snapshot_v37(ByteSpan bytes) {
    return decode_value(bytes, read_container_snapshot, /*legacy=*/true);
}

Bytes encode_container_transaction_result(const ContainerTransactionResult& result) {
    return encode_value(record_capacity, result, write_container_transaction_result);
}

DecodeResult<ContainerTransactionResult> decode_container_transaction_result(ByteSpan bytes) {
    return decode_value(bytes, read_container_transaction_result);
}

DecodeResult<ContainerTransactionResult> decode_container_transaction_result_v37(ByteSpan bytes) {
    return decode_value(bytes, read_container_transaction_result, /*legacy=*/true);
}

}  // namespace vyr::protocol
