/*
 * Checks the byte form and the comparison rules of world values: mutation kinds and records,
 * observed states, references, held objects and scripted interactions. Golden tests fix the bytes,
 * round trips send values through a writer and its reader, and refusal tests fix the error text
 * for malformed input. Small builders supply forms, cells and references. The last two tests leave
 * the wire and check when an observation agrees with a mutation and how lists of mods are
 * compared.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "message_test_support.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;

using Kind = WorldMutationKind;
using State = ObservedReferenceState;

SyncFormId form(std::string plugin, std::uint32_t id) { return {std::move(plugin), id}; }
SyncCellId interior() { return SyncCellId::interior(form("Base.esm", 0x10)); }
ReferenceIdentity placed(std::uint32_t id) {
    return ReferenceIdentity::static_placed(form("Base.esm", id), interior());
}
// Uses an exterior cell with one negative coordinate, so tests that mix it with `placed` cover
// both reference forms and both cell forms.
ReferenceIdentity created(std::uint64_t id) {
    return ReferenceIdentity::server_created(ServerRefId{id}, SyncCellId::exterior(form("W.esm", 1), -3, 7),
                                             form("Base.esm", 0x99));
}

// A NaN with extra low bits set. NaN is unequal even to itself, so tests using it must compare
// bits, and the 0x1234 part reveals a codec that replaces it with a standard NaN.
const float nan_payload = std::bit_cast<float>(0x7FC01234u);

// The first byte names the kind and its fields follow. Kinds without fields are that single byte,
// such as 5 for `ReferenceEnabled`; a lock set to level 50 is 4, 1, 50. For the spline only the
// kind byte is checked.
TEST(WorldMutationKindWire, GoldenBytes) {
    EXPECT_EQ(encode(Kind{Kind::ReferenceEnabled{}}, write_world_mutation_kind), (Bytes{5}));
    EXPECT_EQ(encode(Kind{Kind::ActorKilled{}}, write_world_mutation_kind), (Bytes{11}));
    EXPECT_EQ(encode(Kind{Kind::DestructionChanged{4}}, write_world_mutation_kind), (Bytes{9, 4}));
    EXPECT_EQ(encode(Kind{Kind::LockStateChanged{true, 50}}, write_world_mutation_kind), (Bytes{4, 1, 50}));
    EXPECT_EQ(encode(Kind{Kind::ReferenceRemoved{ReferenceRemovalReason::Detonated}}, write_world_mutation_kind),
              (Bytes{1, 5}));
    EXPECT_EQ(encode(Kind{Kind::SplineConnected{placed(1), 2, placed(3), 4, 1.0f}}, write_world_mutation_kind)[0], 10);

    // A whole record: sequence, interior cell, placed reference without base,
    // open state, reporter, authority generation, recorded time.
    const SyncCellId cell = SyncCellId::interior(form("A", 2));
    const WorldMutation mutation{cell, ReferenceIdentity::static_placed(form("A", 3), cell),
                                 Kind::OpenStateChanged{true}};
    const WorldMutationRecord record{7, mutation, PlayerId{9}, 4, 1000};
    // Integers are little-endian, so the time 1000, or 0x3E8, starts E8 03. A plugin name has a
    // two-byte length in front. The cell appears twice, once for the mutation and once inside the
    // reference, because each carries its own.
    const Bytes expected = {
        7,    0, 0, 0,   0, 0, 0, 0,     // sequence
        1,    1, 0, 'A', 2, 0, 0, 0,     // cell interior A:00000002
        1,    1, 0, 'A', 3, 0, 0, 0,     // reference A:00000003
        1,    1, 0, 'A', 2, 0, 0, 0, 0,  // its cell, no base
        3,    1,                         // OpenStateChanged { open: true }
        9,    0, 0, 0,   0, 0, 0, 0,     // reporter
        4,    0, 0, 0,   0, 0, 0, 0,     // authority generation
        0xE8, 3, 0, 0,   0, 0, 0, 0,     // recorded at
    };
    EXPECT_EQ(encode(record, write_world_mutation_record), expected);

    const Bytes axes = [] {
        Bytes out;
        // Relies on the enumerators running without gaps from 0 to `TrapArmed`. An axis added
        // after it would not be covered until this bound is moved.
        for (int a = 0; a <= static_cast<int>(WorldMutationAxis::TrapArmed); ++a)
            write_world_mutation_axis(out, static_cast<WorldMutationAxis>(a));
        return out;
    }();
    // Wire codes are not simply the enumerator plus one: value 5 is written as 8, while 6 and 7
    // are written as 6 and 7. Writing the enumerator's number directly would therefore change the
    // format.
    EXPECT_EQ(axes, (Bytes{1, 2, 3, 4, 5, 8, 6, 7, 9, 10}));
}

// Holds one sample of each of the twelve kinds. The decoded value is encoded again and the bytes
// compared, since `==` fails on NaN and would treat -0.0 and 0.0 as the same.
TEST(WorldMutationKindWire, EveryKindRoundTripsBitForBit) {
    const std::vector<Kind> kinds = {
        Kind::ReferenceRemoved{ReferenceRemovalReason::StoredInWorkshop},
        Kind::ReferenceCreated{{1.5f, -0.0f, nan_payload},
                               {std::numeric_limits<float>::infinity(), 2, 3},
                               12,
                               {{form("Mods.esp", 5), 1, 2, true}, {form("Mods.esp", 6), 0, 0, false}}},
        Kind::OpenStateChanged{false},
        Kind::LockStateChanged{true, 255},
        Kind::ReferenceEnabled{},
        Kind::HarvestStateChanged{true, form("Flora.esm", 0xABCDEF), 3},
        Kind::ReferenceMoved{{1, 2, 3}, {4, 5, nan_payload}},
        Kind::WorkshopMembershipChanged{std::nullopt, form("Ws.esm", 8)},
        Kind::SplineConnected{placed(1), 7, created(42), 8, -2.5f},
        Kind::DestructionChanged{3},
        Kind::ActorKilled{},
        Kind::TrapArmedChanged{true},
    };
    for (const Kind& kind : kinds) {
        const Bytes bytes = encode(kind, write_world_mutation_kind);
        const auto back = decode(bytes, read_world_mutation_kind);
        ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
        EXPECT_EQ(back->tag(), kind.tag());
        EXPECT_EQ(encode(*back, write_world_mutation_kind), bytes);  // floats compared as bits
    }
    // Index 6 is the `ReferenceMoved` sample, so adding a kind before it in the list means
    // changing this number. Roll is the third rotation component, where the NaN was placed.
    const auto moved = decode(encode(kinds[6], write_world_mutation_kind), read_world_mutation_kind);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(moved->get_if<Kind::ReferenceMoved>()->rotation.roll), 0x7FC01234u);
}

// The legacy form ends after the count, and the reader has to be told which form it gets because
// the bytes do not say.
TEST(WorldMutationKindWire, LegacyReferenceCreatedHasNoMods) {
    Kind::ReferenceCreated with_mods{{1, 2, 3}, {4, 5, 6}, 2, {{form("M.esp", 1), 0, 0, false}}};
    Bytes bytes = encode(Kind{with_mods}, write_world_mutation_kind);
    // One kind byte, six floats making 24 bytes, and a four-byte count: 29 bytes in total.
    const Bytes legacy(bytes.begin(), bytes.begin() + 1 + 24 + 4);  // stops after count

    const auto old = decode(legacy, read_world_mutation_kind, /*legacy=*/true);
    ASSERT_TRUE(old.has_value()) << fmt::format("{}", old.error());
    EXPECT_TRUE(old->get_if<Kind::ReferenceCreated>()->mods.empty());
    EXPECT_EQ(old->get_if<Kind::ReferenceCreated>()->count, 2u);

    // The same bytes fail in the current form because the mod count is missing. In the other
    // direction the legacy reader stops before the mods and leaves 16 bytes: 2 for the mod count,
    // 2 for the name length, 5 for "M.esp", 4 for the id, 2 single-byte fields and the disabled
    // flag.
    EXPECT_EQ(fmt::format("{}", decode(legacy, read_world_mutation_kind).error()), "message too short");
    EXPECT_EQ(fmt::format("{}", decode(bytes, read_world_mutation_kind, true).error()),
              "message has 16 trailing bytes");
}

// Pairs each writer with its reader. Samples include absent and present optionals, NaN and
// negative zero in vectors, and the largest 32-bit furniture marker.
TEST(WorldValuesWire, CompositesRoundTrip) {
    expect_round_trip(WorldMutation{interior(), created(5), Kind::TrapArmedChanged{false}}, write_world_mutation,
                      read_world_mutation);
    expect_round_trip(ReferenceStateObservation{interior(), placed(2), State::Harvest{true, std::nullopt, 9}, true},
                      write_reference_state_observation, read_reference_state_observation);
    for (const State& s : {State{State::Open{true}}, State{State::Lock{false, 9}}, State{State::Destruction{2}},
                           State{State::Harvest{false, form("P.esp", 1), 0}}})
        expect_round_trip(s, write_observed_reference_state, read_observed_reference_state);
    expect_round_trip(std::optional<WorkshopMembership>{}, write_optional_workshop_membership,
                      read_optional_workshop_membership);
    expect_round_trip(std::optional<WorkshopMembership>{{form("W.esm", 1), form("R.esm", 2)}},
                      write_optional_workshop_membership, read_optional_workshop_membership);
    expect_round_trip(HeldObjectGrab{created(3), {1, nan_payload, 3}, {-0.0f, 0, 1}}, write_held_object_grab,
                      read_held_object_grab);
    expect_round_trip(HeldObjectRelease{placed(4), {1, 2, 3}, {4, 5, 6}, {7, 8, nan_payload}},
                      write_held_object_release, read_held_object_release);
    expect_round_trip(ObjectDisturbance{placed(5), interior(), {1, 2, 3}, {4, 5, 6}}, write_object_disturbance,
                      read_object_disturbance);
    expect_round_trip(FurnitureClaim{placed(6), 0xFFFFFFFF}, write_furniture_claim, read_furniture_claim);
}

TEST(WorldValuesWire, ScriptedInteractionPutsOperationIdFirst) {
    // The operation id is the last member here but the first thing written, and the action is the
    // reverse. The id's bytes run from 08 down to 01 because the low byte goes first.
    const ScriptedInteractionIntent intent{ScriptedInteractionAction::TerminalMenuItem{form("T", 1), 0xFFFE}, placed(2),
                                           interior(), 0x0102030405060708};
    const Bytes bytes = encode(intent, write_scripted_interaction_intent);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    // The last ten bytes are the action: tag 1, name length 1 in two bytes, 'T', the four-byte id
    // 1, and 0xFFFE as FE FF.
    EXPECT_EQ(Bytes(bytes.end() - 10, bytes.end()), (Bytes{1, 1, 0, 'T', 1, 0, 0, 0, 0xFE, 0xFF}));
    const auto back = decode(bytes, read_scripted_interaction_intent);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, intent);
}

// Compares complete error texts, so rewording a message breaks these cases. Readers must refuse
// unknown tags and truncated input instead of returning a partly filled value.
TEST(WorldValuesWire, Refusals) {
    const Bytes ref = encode(placed(1), write_reference_identity);
    const Bytes cell = encode(interior(), write_sync_cell_id);
    const Bytes moved = encode(Kind{Kind::ReferenceMoved{}}, write_world_mutation_kind);
    struct Case {
        const char* what;
        // Runs later, in the loop at the end. The lambdas capture by reference, so the byte
        // buffers and `kind_err` have to be declared before the table and outlive it.
        std::function<std::string()> run;
        std::string error;
    };
    const auto kind_err = [](const Bytes& b) { return decode_error(b, read_world_mutation_kind); };
    const std::vector<Case> cases = {
        {"empty kind", [&] { return kind_err({}); }, "message too short"},
        {"kind 0", [&] { return kind_err({0}); }, "unsupported world mutation kind 0"},
        {"kind 13", [&] { return kind_err({13}); }, "unsupported world mutation kind 13"},
        {"removal reason 0",
         [&] {
             // Kind 1 is a removal. Reasons 0 and 6 lie just outside the accepted range, whose
             // upper end 5 is `Detonated`.
             return kind_err({1, 0});
         },
         "unsupported reference removal reason 0"},
        {"removal reason 6",
         [&] {
             return kind_err({1, 6});
         },
         "unsupported reference removal reason 6"},
        {"workshop tag 2",
         [&] {
             // Kind 8 holds two optional memberships. The first is absent, with tag 0, so the bad
             // tag 2 belongs to the second.
             return kind_err({8, 0, 2});
         },
         "unsupported option tag 2"},
        {"lock missing level",
         [&] {
             return kind_err({4, 1});
         },
         "message too short"},
        {"mod disabled 2",
         [&] {
             // One mod with plugin "M" and id 1, complete up to its last byte. That byte is the
             // disabled flag, and a value other than 0 or 1 is reported as a bad option tag.
             return decode_error(Bytes{1, 0, 1, 0, 'M', 1, 0, 0, 0, 0, 0, 2}, read_object_mods);
         },
         "unsupported option tag 2"},
        {"observed moved", [&] { return decode_error(moved, read_observed_reference_state); },
         "unsupported world mutation kind 7"},
        {"observed killed", [&] { return decode_error(Bytes{11}, read_observed_reference_state); },
         "unsupported world mutation kind 11"},
        {"workshop membership tag 2", [&] { return decode_error(Bytes{2}, read_optional_workshop_membership); },
         "unsupported option tag 2"},
        {"scripted action 2",
         [&] {
             // Everything before the action is well formed, eight zero bytes of operation id
             // included, so the error can come only from action tag 2.
             return decode_error(cat({Bytes(8, 0), ref, cell, Bytes{2}}), read_scripted_interaction_intent);
         },
         "unsupported message kind 2"},
        {"furniture marker short",
         [&] {
             // A full reference followed by three bytes of the four-byte marker.
             return decode_error(cat({ref, Bytes{1, 2, 3}}), read_furniture_claim);
         },
         "message too short"},
        {"server ref 0 in release",
         [&] {
             // Tag 2 selects a server-created reference. Id 0 is refused as soon as it is read:
             // the cell and base are missing as well, yet the error names the id.
             return decode_error(cat({Bytes{2}, Bytes(8, 0)}), read_held_object_release);
         },
         "invalid server reference id 0"},
        {"forged mod count",
         [&] {
             // Claims 65535 mods with nothing behind the count, so the reader has to run out of
             // input and report it.
             return decode_error(Bytes{0xFF, 0xFF}, read_object_mods);
         },
         "message too short"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.error) << c.what;
}

// An observation agrees only with a mutation of the matching kind. For a harvest the flag decides,
// and a differing form or count does not matter; for a lock the level counts too, so 25 does not
// agree with 50.
TEST(ObservedReferenceState, AgreementAndAxis) {
    const State harvest = State::Harvest{true, form("F.esm", 1), 3};
    EXPECT_TRUE(harvest.agrees_with(Kind{Kind::HarvestStateChanged{true, std::nullopt, 0}}));
    EXPECT_FALSE(harvest.agrees_with(Kind{Kind::HarvestStateChanged{false, form("F.esm", 1), 3}}));
    EXPECT_FALSE(harvest.agrees_with(Kind{Kind::OpenStateChanged{true}}));

    const State lock = State::Lock{true, 25};
    EXPECT_FALSE(lock.agrees_with(Kind{Kind::LockStateChanged{true, 50}}));
    EXPECT_TRUE(lock.agrees_with(WorldMutation{interior(), placed(1), Kind::LockStateChanged{true, 25}}));
    EXPECT_TRUE(State{State::Open{false}}.agrees_with(Kind{Kind::OpenStateChanged{false}}));
    EXPECT_FALSE(State{State::Destruction{1}}.agrees_with(Kind{Kind::DestructionChanged{2}}));

    EXPECT_EQ(State{State::Open{}}.axis(), WorldMutationAxis::OpenState);
    EXPECT_EQ(lock.axis(), WorldMutationAxis::LockState);
    EXPECT_EQ(harvest.axis(), WorldMutationAxis::HarvestState);
    EXPECT_EQ(State{State::Destruction{}}.axis(), WorldMutationAxis::Destruction);
    // Conversion keeps the form and count that the harvest agreement ignores.
    EXPECT_EQ(harvest.to_mutation_kind(), (Kind{Kind::HarvestStateChanged{true, form("F.esm", 1), 3}}));
}

// The key is the sorted list of mods with duplicates kept, so two lists match when they hold the
// same mods equally often in any order.
TEST(ObjectModIdentityKey, OrderFreeButCountsCopies) {
    const ObjectMod a{form("B.esp", 1), 0, 0, false};
    const ObjectMod b{form("A.esp", 9), 0, 0, false};
    const ObjectMod a_disabled{form("B.esp", 1), 0, 0, true};
    const ObjectMod prefix{form("B", 1), 0, 0, false};
    const ObjectMod high_byte{form("\xC3\xA9", 1), 0, 0, false};  // sorts after ASCII as a byte
    EXPECT_EQ(object_mod_identity_key({a, b}), object_mod_identity_key({b, a}));
    EXPECT_NE(object_mod_identity_key({a, b}), object_mod_identity_key({a, b, a}));
    // Plugin name sorts first: "A.esp" leads despite its larger id, and "B" comes before the
    // longer "B.esp". With name and id equal, enabled precedes disabled. Bytes compare as
    // unsigned, so 0xC3 follows the ASCII letters; as a signed char it would be negative and come
    // first.
    EXPECT_EQ(object_mod_identity_key({a_disabled, high_byte, a, prefix, b}),
              (std::vector<ObjectMod>{b, prefix, a, a_disabled, high_byte}));
}

}  // namespace
}  // namespace vyr::protocol
