// Feeds arbitrary bytes to the durable record decoders; the first byte picks
// the decoder. Decoding must stay within its allocation budget, and a decoded
// record must re-encode stably: its encoding decodes (with the current
// decoder) and encodes to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "protocol/records.hpp"
#include "stable_encoding.hpp"

using namespace vyr::protocol;

namespace {

template <class T>
void check(ByteSpan input, DecodeResult<T> (*decode)(ByteSpan), DecodeResult<T> (*decode_current)(ByteSpan),
           Bytes (*encode)(const T&)) {
    (void)vyr::fuzz::check_stable_encoding(input, decode, decode_current, encode, 64, 64 * 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteSpan record(data + 1, size - 1);
    switch (data[0] % 9) {
    case 0:
        check(record, decode_world_mutation_record, decode_world_mutation_record, encode_world_mutation_record);
        break;
    case 1:
        check(record, decode_world_mutation_record_v37, decode_world_mutation_record, encode_world_mutation_record);
        break;
    case 2: check(record, decode_container_snapshot, decode_container_snapshot, encode_container_snapshot); break;
    case 3: check(record, decode_container_snapshot_v37, decode_container_snapshot, encode_container_snapshot); break;
    case 4:
        check(record, decode_container_transaction_result, decode_container_transaction_result,
              encode_container_transaction_result);
        break;
    case 5:
        check(record, decode_container_transaction_result_v37, decode_container_transaction_result,
              encode_container_transaction_result);
        break;
    case 6: check(record, decode_environment_snapshot, decode_environment_snapshot, encode_environment_snapshot); break;
    case 7: check(record, decode_quest_record, decode_quest_record, encode_quest_record); break;
    case 8:
        check(record, decode_global_variable_record, decode_global_variable_record, encode_global_variable_record);
        break;
    }
    return 0;
}
