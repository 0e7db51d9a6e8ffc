// Small values and byte helpers shared by the persistence tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/primitives.hpp"
#include "protocol/tests/message_test_support.hpp"
#include "protocol/world_values.hpp"
#include "session/core/save_game.hpp"

namespace vyr::server::testing {

using protocol::Bytes;

// Golden bytes as hex text, and joining byte strings: the protocol tests' helpers.
using protocol::testing::cat;
using protocol::testing::hex;

inline Bytes u64le(std::uint64_t v) {
    Bytes out;
    protocol::write_u64(out, v);
    return out;
}

// A frame: the body's 32-bit length, then the body.
inline Bytes frame(const Bytes& body) {
    Bytes out;
    protocol::write_u32(out, static_cast<std::uint32_t>(body.size()));
    protocol::write_raw(out, body);
    return out;
}

inline protocol::SyncFormId form(std::uint32_t id) { return {"A.esm", id}; }
inline protocol::SyncCellId interior() { return protocol::SyncCellId::interior(form(0x10)); }
inline protocol::ReferenceIdentity placed(std::uint32_t id = 0x20) {
    return protocol::ReferenceIdentity::static_placed(form(id), interior());
}
inline protocol::ReferenceIdentity created(std::uint64_t id) {
    return protocol::ReferenceIdentity::server_created(protocol::ServerRefId{id}, interior(), form(0x30));
}

inline protocol::WorldMutation mutation(protocol::ReferenceIdentity reference, protocol::WorldMutationKind kind) {
    return {interior(), std::move(reference), std::move(kind)};
}

inline protocol::WorldMutationRecord record(std::uint64_t sequence, protocol::WorldMutation m) {
    return {sequence, std::move(m), protocol::PlayerId{3}, 9, 0x1122};
}

// A door of reference `id` opened, as record `sequence`.
inline protocol::WorldMutationRecord open_record(std::uint64_t sequence, std::uint32_t id = 0x20) {
    return record(sequence, mutation(placed(id), protocol::WorldMutationKind::OpenStateChanged{true}));
}

inline protocol::PublicKey key(std::uint8_t first) {
    protocol::PublicKey k{};
    std::iota(k.begin(), k.end(), first);
    return k;
}

inline protocol::ContainerSnapshot empty_container(std::uint64_t id) {
    return {protocol::ContainerIdentity::RuntimeReference{protocol::ServerRefId{id}}, 3, {}};
}

// One record in every section, each of a layout both reader generations share.
inline ServerSaveGame full_save() {
    ServerSaveGame save;
    save.world_mutations = {open_record(1), open_record(2, 0x21)};
    save.containers = {empty_container(7)};
    save.container_operations = {
        {protocol::PlayerId{2}, {empty_container(7), 0x99, protocol::ContainerTransactionStatus::Committed}}};
    protocol::EnvironmentSnapshot env;
    env.scope = protocol::EnvironmentScope::of_worldspace(form(0x3C));
    env.sequence = 4;
    env.current_weather = form(0x50);
    save.environments = {env};
    protocol::QuestRecord quest{
        protocol::PlayerId{2},
        {form(0x60), "MQ01", "Out of Time", 20, protocol::QuestProgressStatus::Started, 1, "Find the vault", 3},
        8};
    save.quests = {{quest, {10, 20}}};
    save.globals = {{{form(0x70), "GameHour", 1.5f, 2}, protocol::PlayerId{2}, 9}};
    save.identity_sessions = {{protocol::PlayerId{4}, IdentityKey::local(key(1))},
                              {protocol::PlayerId{6}, IdentityKey::kernel(protocol::AccountId{0xAA})}};
    save.next_player_id = 7;
    // Actor 8 was made by player 4 from 192.0.2.1.
    save.created_actors = {protocol::ReferenceIdentity::server_created(
        protocol::ServerRefId{8}, protocol::SyncCellId::interior(form(0x100)), form(0x55))};
    save.created_actor_blocks = {AddressBlock{0xC0000201, 4}};
    save.created_actor_makers = {protocol::PlayerId{4}};
    save.created_actor_cells = {protocol::CellId::exterior(protocol::FormId{0x3C}, 3, -2)};
    save.player_blocks = {{protocol::PlayerId{4}, AddressBlock{0xC0000201, 4}}};
    save.container_payers = {{empty_container(7).container, {protocol::PlayerId{4}, AddressBlock{0xC0000201, 4}}, {}}};
    save.next_world_mutation_sequence = 5;  // records 3 and 4 were taken out
    save.new_identities = {{1'000, AddressBlock{0xC0000201, 4}}, {1'200, AddressBlock{0x20010DB800000000, 6}}};
    save.next_quest_sequence = 12;
    // Actor 8 walked into the exterior cell (3, -2) of world space 0x3C (its
    // local cell, above).
    save.actor_cells = {{protocol::ServerRefId{8}, protocol::SyncCellId::exterior(form(0x3C), 3, -2)}};
    // Player 4's operation 11 created world reference 9, its operation 12
    // actor 8; its take of operation 0x98 made container 7's revision 3.
    save.world_reference_answers = {{protocol::PlayerId{4}, 11, 9}};
    save.actor_reference_answers = {{protocol::PlayerId{4}, 12, 8}};
    save.committed_container_operations = {{protocol::PlayerId{4}, 0x98, 3}};
    save.visitor_records = {2};    // the second door was opened by a visitor
    save.next_server_ref_id = 40;  // ids up to 39 were handed out
    // A crate of interior 0x10 was carried into the exterior cell (3, -2)
    // of world space 0x3C by player 4 of 192.0.2.1, a barrel into interior
    // 0x11 by player 6 of an unknown block.
    save.moved_references = {
        {protocol::ReferenceIdentity::static_placed(form(0x20), protocol::SyncCellId::interior(form(0x10))),
         protocol::SyncCellId::exterior(form(0x3C), 3, -2), AddressBlock{0xC0000201, 4}, protocol::PlayerId{4}},
        {protocol::ReferenceIdentity::static_placed(form(0x21), protocol::SyncCellId::interior(form(0x10))),
         protocol::SyncCellId::interior(form(0x11)), AddressBlock{}, protocol::PlayerId{6}}};
    // Player 4 simulated interior 0x10 last; nobody is known for the other.
    save.cell_names = {
        {protocol::SyncCellId::interior(form(0x10)), protocol::CellId::interior(protocol::FormId{0x0100'0010}),
         protocol::PlayerId{4}},
        {protocol::SyncCellId::exterior(form(0x3C), 3, -2), protocol::CellId::exterior(protocol::FormId{0x3C}, 3, -2)}};
    return save;
}

}  // namespace vyr::server::testing
