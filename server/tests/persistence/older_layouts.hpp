// Save files in the record layouts of versions before the current one, for
// the tests that read older files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "persistence/server_save_game.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server::testing {

using protocol::Bytes;

// `save` as a file written before version 18 holds it: no actor's local
// cell, no cell's last simulator.
inline ServerSaveGame without_local_cells(ServerSaveGame save) {
    save.created_actor_cells.clear();
    for (CellNameRecord& name : save.cell_names) name.simulator = {};
    return save;
}

// The file of `save` in the record layouts before version 18: each created
// actor record loses the option tag after its identity, each cell-name
// record its last 8 bytes (the simulator's id).
inline Bytes file_before_local_cells(const ServerSaveGame& save) {
    const Bytes latest = encode_server_save_game(without_local_cells(save)).value();
    Bytes out(latest.begin(), latest.begin() + 6);
    std::size_t pos = 6;
    const auto le = [&latest](std::size_t at, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(latest[at + i]) << (8 * i);
        return v;
    };
    const auto copy = [&](std::size_t n) {
        out.insert(out.end(), latest.begin() + static_cast<std::ptrdiff_t>(pos),
                   latest.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    };
    const auto same = [](Bytes body) { return body; };
    const auto section = [&](auto&& rewrite) {
        const std::uint64_t count = le(pos, 8);
        copy(8);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t length = le(pos, 4);
            const auto body_at = latest.begin() + static_cast<std::ptrdiff_t>(pos + 4);
            const Bytes body = rewrite(Bytes(body_at, body_at + static_cast<std::ptrdiff_t>(length)));
            pos += 4 + length;
            protocol::write_u32(out, static_cast<std::uint32_t>(body.size()));
            out.insert(out.end(), body.begin(), body.end());
        }
    };
    for (int s = 0; s < 7; ++s) section(same);
    copy(8);  // the next player id
    section([](Bytes body) {
        protocol::ByteReader r(body);
        r.read_reference_identity();
        body.erase(body.begin() + static_cast<std::ptrdiff_t>(body.size() - r.remaining()));
        return body;
    });
    section(same);                              // player blocks
    section(same);                              // container payers
    section(same);                              // new identities
    copy(16);                                   // the next quest and world-mutation sequences
    for (int s = 0; s < 5; ++s) section(same);  // actor cells, answers, visitor records
    copy(8);                                    // the next server reference id
    section(same);                              // moved references
    section([](Bytes body) {
        body.resize(body.size() - 8);
        return body;
    });
    return out;
}

}  // namespace vyr::server::testing
