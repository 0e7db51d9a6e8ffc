/*
 * Pins the wire form of actor roster entries, changes and snapshots in three ways: fixed bytes for
 * a minimal entry, round trips of full ones, and the error text for malformed input. References
 * and cells are encoded with their own writers, and literal bytes cover the rest. form, cell,
 * actor and players build the parts, and full_entry puts them together for the round trip and
 * clamping tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "message_test_support.hpp"
#include "protocol/roster_values.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;

SyncFormId form(std::string plugin, std::uint32_t id) { return {std::move(plugin), id}; }
SyncCellId cell() { return SyncCellId::exterior(form("W.esm", 0x3C), -2, 5); }
ReferenceIdentity actor(std::uint32_t id) { return ReferenceIdentity::static_placed(form("Npc.esm", id), cell()); }

// Ids start at 1 because a player id of 0 is refused on decoding.
std::vector<PlayerId> players(std::size_t n) {
    std::vector<PlayerId> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(PlayerId{i});
    return out;
}

// An entry with every optional part present and a NaN with a payload.
ActorRosterEntry full_entry() {
    ActorRosterEntry e;
    e.reference = actor(1);
    e.base = form("Npc.esm", 0x100);
    e.position = {1, 2, 3};
    // The bit pattern is a signalling NaN, which arithmetic could alter, and -0.0f differs from 0
    // in its sign bit alone. Keeping both needs the floats to be carried as raw bits.
    e.rotation = {0, std::bit_cast<float>(0x7FA00001u), -0.0f};
    e.life_state = 200;
    e.combat_target = ActorCombatTarget::Actor{actor(2)};
    e.equipment = EquipmentSet{3, {{form("Gun.esm", 1), std::nullopt, 1, {}}}};
    e.dismembered_limbs = 0xFFFFFFFF;
    e.condition = {50, 100, 0.5f};
    e.furniture = ActorFurnitureOccupancy{actor(3), 2};
    e.roll_traits = form("Traits.esm", 4);
    e.combat_group_targets = players(3);
    return e;
}

TEST(ActorRosterWire, GoldenBytes) {
    ActorRosterEntry minimal;
    minimal.reference = actor(1);
    minimal.base = form("N", 2);
    const Bytes ref = encode(actor(1), write_reference_identity);
    Bytes expected = ref;
    expected.insert(expected.end(), {1, 0, 'N', 2, 0, 0, 0});  // base
    expected.insert(expected.end(), 24, 0);                    // position, rotation
    // A fresh entry has the target None, which is written as 1 and not 0. The last four zeros are
    // the limb mask, after one zero for the absent equipment.
    expected.insert(expected.end(), {0, 1, 0, 0, 0, 0, 0});    // life, None, no equipment, limbs
    expected.insert(expected.end(), 12, 0);                    // condition
    expected.insert(expected.end(), {0, 0, 0});                // no furniture, no traits, no targets
    EXPECT_EQ(encode(minimal, write_actor_roster_entry), expected);

    Bytes removed = {2};
    removed.insert(removed.end(), ref.begin(), ref.end());
    EXPECT_EQ(encode(ActorRosterChange{ActorRosterChange::Removed{actor(1)}}, write_actor_roster_change), removed);

    Bytes snapshot = encode(cell(), write_sync_cell_id);
    // The number 9 takes eight bytes and the entry count two, both lowest byte first.
    snapshot.insert(snapshot.end(), {9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(encode(ActorRosterSnapshot{cell(), 9, {}}, write_actor_roster_snapshot), snapshot);
}

TEST(ActorRosterWire, RoundTrips) {
    ActorRosterEntry player_target = full_entry();
    player_target.combat_target = ActorCombatTarget::Player{PlayerId{77}};
    player_target.equipment.reset();
    expect_round_trip(ActorRosterChange{ActorRosterChange::Upserted{full_entry()}}, write_actor_roster_change,
                      read_actor_roster_change);
    expect_round_trip(ActorRosterChange{ActorRosterChange::Upserted{player_target}}, write_actor_roster_change,
                      read_actor_roster_change);
    expect_round_trip(ActorRosterChange{ActorRosterChange::Removed{actor(5)}}, write_actor_roster_change,
                      read_actor_roster_change);
    // Two entries of different length in a row also show that reading one stops exactly where the
    // next begins.
    expect_round_trip(ActorRosterSnapshot{cell(), ~0ull, {full_entry(), player_target}}, write_actor_roster_snapshot,
                      read_actor_roster_snapshot);

    const auto back = decode(encode(full_entry(), write_actor_roster_entry), read_actor_roster_entry);
    // A NaN is not equal to itself, so the bits are compared.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->rotation.yaw), 0x7FA00001u);
}

TEST(ActorRosterWire, GroupTargetsClampToSixtyFour) {
    ActorRosterEntry e = full_entry();
    e.combat_group_targets = players(70);
    const Bytes bytes = encode(e, write_actor_roster_entry);
    // The targets end the entry, so the one-byte count stands just before the last 64 * 8 = 512
    // bytes.
    EXPECT_EQ(bytes[bytes.size() - 64 * 8 - 1], 64);
    const auto back = decode(bytes, read_actor_roster_entry);
    ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
    EXPECT_EQ(back->combat_group_targets, players(64));
}

TEST(ActorRosterWire, Refusals) {
    const Bytes ref = encode(actor(1), write_reference_identity);
    const Bytes head = [&] {  // an entry up to its combat target
        Bytes b = ref;
        b.insert(b.end(), {1, 0, 'N', 2, 0, 0, 0});
        // This is 24 bytes for position and rotation and one for the life state; the next byte is
        // the combat target kind.
        b.insert(b.end(), 25, 0);
        return b;
    }();
    const auto with = [&](Bytes tail) {
        Bytes b = head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Bytes rest_to_targets = [] {  // no equipment .. no traits
        // One byte for the absent equipment and four for the limbs; then come twelve for the
        // condition and the tags of two absent optionals.
        Bytes b = {0, 0, 0, 0, 0};
        b.insert(b.end(), 12, 0);
        b.insert(b.end(), {0, 0});
        return b;
    }();
    const auto targets = [&](Bytes tail) {
        // Kind 1 is None and has no further bytes, so the tail starts at the group target count.
        Bytes b = with({1});
        b.insert(b.end(), rest_to_targets.begin(), rest_to_targets.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* what;
        Bytes input;
        std::function<std::string(const Bytes&)> read;
        std::string error;
    };
    const auto entry = [](const Bytes& b) { return decode_error(b, read_actor_roster_entry); };
    const auto change = [](const Bytes& b) { return decode_error(b, read_actor_roster_change); };
    const auto snapshot = [](const Bytes& b) { return decode_error(b, read_actor_roster_snapshot); };
    // The writer clamps long target lists, but the reader refuses a count of 65 outright, even
    // with no ids behind it. A count of 64 with a single id runs out of bytes instead.
    const std::vector<Case> cases = {
        {"combat target 0", with({0}), entry, "unsupported actor combat target kind 0"},
        {"combat target 4", with({4}), entry, "unsupported actor combat target kind 4"},
        {"combat player 0", with({2, 0, 0, 0, 0, 0, 0, 0, 0}), entry, "invalid player id 0"},
        {"equipment tag 2", with({1, 2}), entry, "unsupported option tag 2"},
        {"group count 65", targets({65}), entry, "actor combat group target count 65 exceeds 64"},
        {"group target 0", targets({1, 0, 0, 0, 0, 0, 0, 0, 0}), entry, "invalid player id 0"},
        {"group targets short", targets({64, 1, 0, 0, 0, 0, 0, 0, 0}), entry, "message too short"},
        {"change tag 3", {3}, change, "unsupported actor roster change kind 3"},
        {"change tag 0", {0}, change, "unsupported actor roster change kind 0"},
        {"forged entry count",
         [] {
             Bytes b = encode(cell(), write_sync_cell_id);
             // Eight zero bytes and then a count of 65,535 with no entry behind it.
             b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
             return b;
         }(),
         snapshot, "message too short"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.what;
}

}  // namespace
}  // namespace vyr::protocol
