/*
 * Pins the wire format of the player value codecs in four ways. Golden bytes fix field order,
 * widths and enum numbers, and round trips write, read and write again to compare bytes. Further
 * tests cover lenient input and lists longer than their count field can express. The refusal table
 * feeds broken bytes to the readers and compares the exact error text, so a reworded message fails
 * here too.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "message_test_support.hpp"
#include "protocol/player_values.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;

// Declared in this namespace, these two hide the support header's `form` and `placed`, which take
// the id first.
SyncFormId form(std::string plugin, std::uint32_t id) { return {std::move(plugin), id}; }
// The third argument fills the optional form that the support header's version leaves absent, so
// round trips cover the present case.
ReferenceIdentity placed(std::uint32_t id) {
    return ReferenceIdentity::static_placed(form("Base.esm", id), SyncCellId::interior(form("Base.esm", 1)),
                                            form("Base.esm", 2));
}

// A quiet NaN with its sign bit set and 0xBEEF in the low bits. A codec that normalised NaNs would
// lose those bits, and `==` could not tell, since NaN never equals itself.
const float nan_payload = std::bit_cast<float>(0xFFC0BEEFu);
const float inf = std::numeric_limits<float>::infinity();

TEST(PlayerValuesWire, GoldenBytes) {
    // The layout is difficulty, two visibility scopes, a 16-bit 30, the pings flag, then 45, 100
    // and 15 as 16-bit values, low byte first. Changed defaults break this line as well as a
    // changed layout.
    EXPECT_EQ(encode(GameplayRules{}, write_gameplay_rules), (Bytes{3, 2, 2, 30, 0, 1, 45, 0, 100, 0, 15, 0}));
    GameplayRules rules;
    rules.difficulty = Difficulty::Survival;
    rules.presentation = {VisibilityScope::Off, VisibilityScope::Party};
    rules.pings_enabled = false;
    EXPECT_EQ(encode(rules, write_gameplay_rules), (Bytes{6, 0, 1, 30, 0, 0, 45, 0, 100, 0, 15, 0}));

    // 1.0f is 0x3F800000 and 0.5f is 0x3F000000, both stored low byte first. The sizes add up as 4
    // + 1 + 1 + 1 + 4 = 11.
    const Bytes damage = encode(DamageInfo{1.0f, DamageType::Poison, 7, 1, 0.5f}, write_damage_info);
    EXPECT_EQ(damage, (Bytes{0, 0, 0x80, 0x3F, 4, 7, 1, 0, 0, 0, 0x3F}));
    EXPECT_EQ(damage.size(), damage_info_bytes);

    EXPECT_EQ(
        encode(AdminStatus{AdminGrant::Password, true, AdminAuthOutcome::AlreadyAdmin, 2, 60}, write_admin_status),
        (Bytes{1, 1, 6, 2, 60, 0, 0, 0}));
    // Alternatives without data are written as their tag alone.
    EXPECT_EQ(encode(PingAnchor{PingAnchor::Point{}}, write_ping_anchor), (Bytes{0}));
    EXPECT_EQ(encode(DamageSource{DamageSource::World{}}, write_damage_source), (Bytes{3}));

    // The cell here carries a bare 32-bit form id with no plug-in name, and its coordinates are
    // signed 16-bit values, so -1 becomes FF FF. The closing 2 is the player anchor's tag,
    // followed by a 64-bit id.
    const ActivePing ping{9,   PlayerId{2}, CellId::exterior(FormId{0x3C}, -1, 2), {1, 2, 3},
                          100, 45,          PingAnchor::Player{PlayerId{5}}};
    EXPECT_EQ(encode(ping, write_active_ping), cat({{9, 0, 0, 0, 0, 0, 0, 0},
                                                    {2, 0, 0, 0, 0, 0, 0, 0},
                                                    {2, 0x3C, 0, 0, 0, 0xFF, 0xFF, 2, 0},
                                                    encode(Vec3{1, 2, 3}, write_vec3),
                                                    {100, 0, 0, 0, 0, 0, 0, 0},
                                                    {45, 0},
                                                    {2, 5, 0, 0, 0, 0, 0, 0, 0}}));

    // The 16 zero bytes are three position floats and one more float; the text has a 16-bit length
    // in front.
    EXPECT_EQ(encode(AdminTeleportTarget{SyncCellId::interior(form("A", 1)), {0, 0, 0}, 0.0f, "hi"},
                     write_admin_teleport_target),
              cat({{1, 1, 0, 'A', 1, 0, 0, 0}, Bytes(16, 0), {2, 0, 'h', 'i'}}));

    // An empty list still writes its 16-bit count after the 32-bit 7.
    EXPECT_EQ(encode(EquipmentSet{7, {}}, write_equipment_set), (Bytes{7, 0, 0, 0, 0, 0}));
}

TEST(PlayerValuesWire, RoundTrips) {
    expect_round_trip(PlayerVitals{50, nan_payload, inf, -0.0f}, write_player_vitals, read_player_vitals);
    expect_round_trip(PlayerLightState{true, {255, 128, 0}}, write_player_light_state, read_player_light_state);
    // One item has a slot and a nested entry, the other has neither, so the reader must find the
    // next item after both shapes.
    expect_round_trip(EquipmentSet{3,
                                   {{form("W.esm", 1), form("Slot.esm", 2), 1, {{form("M.esp", 3), 1, 2, true}}},
                                    {form("W.esm", 4), std::nullopt, 0, {}}}},
                      write_equipment_set, read_equipment_set);

    HeadAppearance head{form("H.esm", 1),   std::nullopt, form("H.esm", 3),        0xAABBCCDD, {form("P.esm", 1)},
                        {{1, nan_payload}}, {},           {{7, 0x11223344, 0.25f}}};
    head.facial_bone_regions.push_back({2, {1, 2, 3, 4, 5, 6, 7, 8, inf}});
    expect_round_trip(AppearanceSet{4, true, form("R.esm", 1), std::nullopt, head,
                                    BodyAppearance{{0.1f, nan_payload}, {1, 2, 3}, 1.05f}},
                      write_appearance_set, read_appearance_set);
    // A default value covers the absent branches that the filled one above does not reach.
    expect_round_trip(AppearanceSet{}, write_appearance_set, read_appearance_set);

    for (const DamageSource& s : {DamageSource{DamageSource::Player{PlayerId{3}}},
                                  DamageSource{DamageSource::Actor{placed(4)}}, DamageSource{DamageSource::World{}}})
        expect_round_trip(s, write_damage_source, read_damage_source);
    // The codec carries 0x81 unchanged, including the high bit that `critical()` does not need,
    // along with a NaN and a negative infinity.
    expect_round_trip(DamageInfo{nan_payload, DamageType::Energy, 255, 0x81, -inf}, write_damage_info,
                      read_damage_info);
    expect_round_trip(WeaponEvent{form("Gun.esm", 1), WeaponAction::MeleeSwing}, write_weapon_event, read_weapon_event);
    expect_round_trip(WeaponFireInput{form("Gun.esm", 1), {1, 2, 3}, {0, nan_payload, 1}, ~0ull},
                      write_weapon_fire_input, read_weapon_fire_input);
    for (const auto& hint : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0xDEAD}})
        expect_round_trip(
            MeleeActionInput{form("Bat.esm", 1), MeleeAttackKind::Throw, {1, 2, 3}, {4, 5, 6}, hint, 9, 12345},
            write_melee_action_input, read_melee_action_input);
    const ProjectileLaunchInput projectile{
        form("Proj.esm", 1), form("Gun.esm", 2), {1, 2, 3}, 0.1f, 0.2f, nan_payload, 1.0f, 2.0f, 3, 99};
    expect_round_trip(projectile, write_projectile_launch_input, read_projectile_launch_input);
    // The optional form puts one more tag before the same fields, so it has its own writer and
    // reader.
    expect_round_trip(std::optional<ProjectileLaunchInput>{projectile}, write_optional_projectile_launch_input,
                      read_optional_projectile_launch_input);
    for (const PingAnchor& a : {PingAnchor{PingAnchor::Point{}}, PingAnchor{PingAnchor::Reference{placed(1)}},
                                PingAnchor{PingAnchor::Player{PlayerId{8}}}})
        expect_round_trip(a, write_ping_anchor, read_ping_anchor);
    // The number is a 64-bit double, again a NaN with low bits set that must survive.
    for (const AdminArgValue& a :
         {AdminArgValue{AdminArgValue::Player{PlayerId{1}}}, AdminArgValue{AdminArgValue::Text{"give 10"}},
          AdminArgValue{AdminArgValue::Number{std::bit_cast<double>(0x7FF8000000000123ull)}},
          AdminArgValue{AdminArgValue::Toggle{true}}})
        expect_round_trip(a, write_admin_arg_value, read_admin_arg_value);

    // The round trip compares bytes; this looks at the decoded float itself.
    const auto vitals = decode(encode(PlayerVitals{1, nan_payload, 0, 0}, write_player_vitals), read_player_vitals);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(vitals->health), 0xFFC0BEEFu);
}

TEST(PlayerValuesWire, LenientToggleAndCriticalFlag) {
    // Tag 4 is the toggle, and its byte 7 reads as true because nonzero is enough here, unlike the
    // strict flags in the refusals below.
    EXPECT_EQ(decode(Bytes{4, 7}, read_admin_arg_value)->get_if<AdminArgValue::Toggle>()->on, true);
    // The lowest bit alone decides: 0x03 has it, 0x02 does not.
    EXPECT_TRUE((DamageInfo{0, DamageType::Physical, 0, 0x03, 0}).critical());
    EXPECT_FALSE((DamageInfo{0, DamageType::Physical, 0, 0x02, 0}).critical());
}

TEST(PlayerValuesWire, WriterClampsLongLists) {
    // The count field is 16 bits wide, so an unclamped 70000 would wrap to 4464 and leave the
    // reader out of step. The writer must cut count and items alike to 65535.
    EquipmentSet big{1, std::vector<EquippedItem>(70'000, EquippedItem{form("A", 1), std::nullopt, 1, {}})};
    const Bytes bytes = encode(big, write_equipment_set);
    EXPECT_EQ(bytes[4] | (bytes[5] << 8), 65535);
    const auto back = decode(bytes, read_equipment_set);
    ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
    EXPECT_EQ(back->items.size(), 65535u);
}

TEST(PlayerValuesWire, Refusals) {
    const Bytes gun = encode(form("G", 1), write_sync_form_id);
    const Bytes vec = Bytes(12, 0);
    struct Case {
        const char* what;
        // The readers return different types, so each row wraps its call in a function that yields
        // just the error text.
        std::function<std::string()> run;
        std::string error;
    };
    const auto err = [](const Bytes& b, auto read) { return decode_error(b, read); };
    const std::vector<Case> cases = {
        {"damage type 0",
         [&] {
             return err({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, read_damage_info);
         },
         "unsupported message kind 0"},
        {"damage type 5",
         [&] {
             // The type byte follows the 4-byte float. Poison is 4, so 5 is the first value past
             // it.
             return err({0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}, read_damage_info);
         },
         "unsupported message kind 5"},
        {"damage short",
         [&] {
             return err({0, 0, 0, 0, 4, 0, 0, 0, 0, 0}, read_damage_info);
         },
         "message too short"},
        {"weapon action 6",
         [&] {
             return err(cat({gun, {6}}), read_weapon_event);
         },
         "unsupported message kind 6"},
        {"melee attack 0",
         [&] {
             // Nothing follows the kind byte, yet the bad kind is reported rather than the short
             // input, because the first error wins.
             return err(cat({gun, {0}}), read_melee_action_input);
         },
         "unsupported message kind 0"},
        {"melee hint tag 2",
         [&] {
             // The tag comes after 7 + 1 + 12 + 12 = 32 valid bytes. This optional reports a bad
             // tag as a message kind, not as an option tag.
             return err(cat({gun, {1}, vec, vec, {2}}), read_melee_action_input);
         },
         "unsupported message kind 2"},
        {"projectile weapon tag 2",
         [&] {
             return err(cat({gun, {2}}), read_projectile_launch_input);
         },
         "unsupported option tag 2"},
        {"optional projectile tag 3", [&] { return err({3}, read_optional_projectile_launch_input); },
         "unsupported option tag 3"},
        {"light on 2",
         [&] {
             return err({2, 0, 0, 0}, read_player_light_state);
         },
         "unsupported option tag 2"},
        {"is_female 2",
         [&] {
             return err({0, 0, 0, 0, 2}, read_appearance_set);
         },
         "unsupported option tag 2"},
        {"head tag 2",
         [&] {
             // After the 32-bit number and the flag come two absent options, so the 2 lands on the
             // head's tag.
             return err({0, 0, 0, 0, 1, 0, 0, 2}, read_appearance_set);
         },
         "unsupported option tag 2"},
        {"forged morph count",
         [&] {
             // Head is absent and body present, and its first list claims 65535 entries with no
             // bytes behind them.
             return err({0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}, read_appearance_set);
         },
         "message too short"},
        {"equip slot tag 9",
         [&] {
             return err(cat({{0, 0, 0, 0, 1, 0}, gun, {9}}), read_equipment_set);
         },
         "unsupported option tag 9"},
        {"ping anchor 3", [&] { return err({3}, read_ping_anchor); }, "unsupported ping anchor kind 3"},
        {"ping player 0",
         [&] {
             // The tag is valid, but player id 0 is refused, so a zero id cannot arrive from the
             // wire.
             return err({2, 0, 0, 0, 0, 0, 0, 0, 0}, read_ping_anchor);
         },
         "invalid player id 0"},
        {"damage source 0", [&] { return err({0}, read_damage_source); }, "unsupported damage source kind 0"},
        {"damage source 4", [&] { return err({4}, read_damage_source); }, "unsupported damage source kind 4"},
        {"damage player 0",
         [&] {
             return err({1, 0, 0, 0, 0, 0, 0, 0, 0}, read_damage_source);
         },
         "invalid player id 0"},
        {"admin arg 5", [&] { return err({5}, read_admin_arg_value); }, "unsupported admin argument kind 5"},
        {"admin arg 0", [&] { return err({0}, read_admin_arg_value); }, "unsupported admin argument kind 0"},
        {"admin text 257",
         [&] {
             // Tag 2 is text, and the length bytes 1, 1 give 0x0101 = 257, one over the limit. The
             // bytes are present, so the limit is what refuses it.
             return err(cat({{2, 1, 1}, Bytes(257, 'a')}), read_admin_arg_value);
         },
         "string too long (257 bytes)"},
        {"admin number short",
         [&] {
             // Seven bytes follow the tag where a double needs eight.
             return err({3, 0, 0, 0, 0, 0, 0, 0}, read_admin_arg_value);
         },
         "message too short"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.error) << c.what;

    // Tag 0 alone is a complete anchor.
    EXPECT_TRUE(decode(Bytes{0}, read_ping_anchor).has_value());
}

}  // namespace
}  // namespace vyr::protocol
