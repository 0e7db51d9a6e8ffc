// Feeds arbitrary bytes to the environment, quest and global-variable
// readers (reached from client reports) and their durable record decoders.
// A decoded value must re-encode to an encoding that is stable.
#include <cstdint>
#include <cstdlib>

#include "protocol/environment_values.hpp"
#include "stable_encoding.hpp"

using namespace vyr::protocol;

namespace {

// A record that decodes must re-encode stably.
template <class Decode, class Encode>
void check_record(ByteSpan input, Decode decode, Encode encode) {
    (void)vyr::fuzz::check_stable_encoding(input, decode, decode, encode);
}

template <class Read, class Write>
DecodeResult<bool> read_value(ByteSpan input, Read read, Write write) {
    ByteReader r(input);
    decltype(read(r)) value{};
    vyr::fuzz::within_allocation_budget(input.size(), [&] { value = read(r); });
    if (r.ok()) {
        Bytes out;
        write(out, value);
        if (out.size() != r.position()) std::abort();
    }
    return r.result(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    check_record(input, decode_environment_snapshot, encode_environment_snapshot);
    check_record(input, decode_quest_record, encode_quest_record);
    check_record(input, decode_global_variable_record, encode_global_variable_record);
    (void)read_value(input, read_environment_scope, write_environment_scope);
    (void)read_value(input, read_quest_progress, write_quest_progress);
    (void)read_value(input, read_global_variable_value, write_global_variable_value);
    return 0;
}
