// Feeds arbitrary bytes to the environment, quest and global-variable
// readers (reached from client reports) and their durable record decoders.
// A decoded value must re-encode to an encoding that is stable.
#include <cstdint>
#include <cstdlib>

#include "alloc_budget.hpp"
#include "vyr/protocol/environment_values.hpp"

using namespace vyr::protocol;

namespace {

template <class Decode, class Encode>
void check_record(ByteSpan input, Decode decode, Encode encode) {
    auto decoded = [&] {
        vyr_fuzz::AllocBudget budget;
        auto value = decode(input);
        budget.check(input.size());
        return value;
    }();
    if (!decoded) return;
    const Bytes once = encode(*decoded);
    const auto again = decode(once);
    if (!again || encode(*again) != once) std::abort();
}

template <class Read, class Write>
DecodeResult<bool> read_value(ByteSpan input, Read read, Write write) {
    vyr_fuzz::AllocBudget budget;
    ByteReader r(input);
    auto value = read(r);
    budget.check(input.size());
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
