// Feeds arbitrary bytes to the save file and legacy snapshot readers; the
// first byte picks the reader. Reading stays within its allocation budget,
// and a file that reads writes back bytes that read to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "allocation_budget.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"

using namespace vyr::server;
using vyr::protocol::ByteSpan;

namespace {

// Values in memory are larger than on the wire, and the mutation log keeps
// its records in chunks of 1,024 whose storage is taken whole: one chunk of
// records of a few hundred bytes each is the slack.
constexpr std::size_t per_byte = 16;
constexpr std::size_t slack = 1024 * 1024;

void read_save_game(ByteSpan input) {
    std::optional<ServerSaveGame> save;
    vyr::fuzz::within_allocation_budget(
        input.size(),
        [&] {
            if (auto decoded = decode_server_save_game(input)) save = std::move(*decoded);
        },
        per_byte, slack);
    if (!save) return;
    const auto once = encode_server_save_game(*save);
    if (!once) return;  // a record the writer refuses to write, never a crash
    const auto again = decode_server_save_game(*once);
    if (!again) std::abort();
    const auto twice = encode_server_save_game(*again);
    if (!twice || *twice != *once) std::abort();
}

void read_snapshot(ByteSpan input) {
    std::optional<WorldMutationStore> store;
    vyr::fuzz::within_allocation_budget(
        input.size(),
        [&] {
            if (auto decoded = decode_world_mutation_snapshot(input)) store = std::move(*decoded);
        },
        per_byte, slack);
    if (!store) return;
    const auto once = encode_world_mutation_snapshot(store->chunks());
    if (!once) return;
    const auto again = decode_world_mutation_snapshot(*once);
    if (!again) std::abort();
    const auto twice = encode_world_mutation_snapshot(again->chunks());
    if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteSpan file(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        read_save_game(file);
    } else {
        read_snapshot(file);
    }
    return 0;
}
