#include "vyr/protocol/records.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// Durable records are read from offset 0; the `_v37` decoders set the
// legacy-layout flag, which only the mutation-kind and stack readers consult.
template <class T, class F>
DecodeResult<T> decode_record(ByteSpan bytes, bool legacy, F&& read) {
    ByteReader r(bytes, 0, legacy);
    return r.finish(read(r));
}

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
    Bytes out;
    out.reserve(128);
    write_world_mutation_record(out, record);
    return out;
}

DecodeResult<WorldMutationRecord> decode_world_mutation_record(ByteSpan bytes) {
    return decode_record<WorldMutationRecord>(bytes, false, read_world_mutation_record_from);
}

DecodeResult<WorldMutationRecord> decode_world_mutation_record_v37(ByteSpan bytes) {
    return decode_record<WorldMutationRecord>(bytes, true, read_world_mutation_record_from);
}

Bytes encode_container_snapshot(const ContainerSnapshot& snapshot) {
    Bytes out;
    out.reserve(128);
    write_container_snapshot(out, snapshot);
    return out;
}

DecodeResult<ContainerSnapshot> decode_container_snapshot(ByteSpan bytes) {
    return decode_record<ContainerSnapshot>(bytes, false, read_container_snapshot);
}

DecodeResult<ContainerSnapshot> decode_container_snapshot_v37(ByteSpan bytes) {
    return decode_record<ContainerSnapshot>(bytes, true, read_container_snapshot);
}

Bytes encode_container_transaction_result(const ContainerTransactionResult& result) {
    Bytes out;
    out.reserve(128);
    write_container_transaction_result(out, result);
    return out;
}

DecodeResult<ContainerTransactionResult> decode_container_transaction_result(ByteSpan bytes) {
    return decode_record<ContainerTransactionResult>(bytes, false, read_container_transaction_result);
}

DecodeResult<ContainerTransactionResult> decode_container_transaction_result_v37(ByteSpan bytes) {
    return decode_record<ContainerTransactionResult>(bytes, true, read_container_transaction_result);
}

}  // namespace vyr::protocol
