/*
 * Checks the byte layout and acceptance rules of container messages: identities, item stacks,
 * snapshots, transactions with their results, and seed results. Small builders make forms,
 * identities and mods, and the tests pass them through the write and read functions by way of the
 * shared encode and decode helpers. Some tests compare with bytes written out by hand, some send
 * values both ways, and others feed malformed bytes and compare the exact error text. Equality and
 * hashing of stacks and identities are tested apart from the wire form.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "message_test_support.hpp"
#include "protocol/container_values.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;

SyncFormId form(std::string plugin, std::uint32_t id) { return {std::move(plugin), id}; }
// The id must not be 0 where the value is to be decoded again, because the reader refuses a
// runtime reference numbered 0.
ContainerIdentity runtime(std::uint64_t id) { return ContainerIdentity::RuntimeReference{ServerRefId{id}}; }
ContainerIdentity placed(std::uint32_t id) {
    return ContainerIdentity::StaticReference{
        ReferenceIdentity::static_placed(form("Base.esm", id), SyncCellId::interior(form("Base.esm", 1)))};
}
const ObjectMod mod_a{form("Mods.esp", 1), 0, 1, false};
const ObjectMod mod_b{form("Mods.esp", 2), 3, 0, true};

TEST(ContainerWire, GoldenBytes) {
    // Numbers are little-endian. Tag 2 marks a runtime reference; its id 7 follows in eight bytes,
    // then the 3 in eight bytes and an entry count of 0 in two bytes, 19 bytes in all.
    EXPECT_EQ(encode(ContainerSnapshot{runtime(7), 3, {}}, write_container_snapshot),
              (Bytes{2, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const ContainerTransactionResult result{ContainerSnapshot{runtime(7), 3, {}}, 0x0102,
                                            ContainerTransactionStatus::InsufficientCount};
    // The wire order differs from the member order: the eight-byte number comes first (0x0102
    // gives 2, 1 and six zeros), then the status byte, and the snapshot last.
    EXPECT_EQ(encode(result, write_container_transaction_result),
              cat({{2, 1, 0, 0, 0, 0, 0, 0, 4}, encode(result.snapshot, write_container_snapshot)}));
    EXPECT_EQ(encode(ContainerSeedResult{ContainerSeedStatus::HeldForCellAuthority, result.snapshot},
                     write_container_seed_result),
              cat({{4}, encode(result.snapshot, write_container_snapshot)}));

    // A form is a two-byte name length, the name and a four-byte id. The first 1, 0 is the length
    // of "I"; the second is the mod count. The mod then adds its own form and three more bytes.
    const ContainerStackIdentity stack{form("I", 5), {mod_a}};
    EXPECT_EQ(encode(stack, write_container_stack_identity),
              cat({{1, 0, 'I', 5, 0, 0, 0}, {1, 0}, encode(mod_a.form, write_sync_form_id), {0, 1, 0}}));
}

TEST(ContainerWire, RoundTrips) {
    // These values hold no floats, so they compare whole as well.
    const auto round_trip = [](const auto& value, auto write, auto read) {
        expect_round_trip(value, write, read);
        if (const auto back = decode(encode(value, write), read)) {
            EXPECT_EQ(*back, value);
        }
    };
    // Covers the largest 64-bit second field, an entry without mods and an entry with two. Stack
    // equality ignores mod order, so the whole-value comparison in round_trip would not notice
    // mod_b and mod_a changing places.
    const ContainerSnapshot snapshot{
        placed(4), ~0ull, {{{form("Ammo.esm", 1), {}}, 0}, {{form("Gun.esm", 2), {mod_b, mod_a}}, 1}}};
    round_trip(snapshot, write_container_snapshot, read_container_snapshot);
    round_trip(
        ContainerTransaction{9, runtime(1), 4, ContainerTransferDirection::Put, {form("Gun.esm", 2), {mod_a}}, 12},
        write_container_transaction, read_container_transaction);
    round_trip(ContainerTransactionResult{snapshot, 5, ContainerTransactionStatus::CountOverflow},
               write_container_transaction_result, read_container_transaction_result);
    round_trip(ContainerSeedResult{ContainerSeedStatus::NotCellAuthority, snapshot}, write_container_seed_result,
               read_container_seed_result);
}

TEST(ContainerWire, LegacyStacksCarryNoMods) {
    const Bytes item = encode(form("Old.esm", 3), write_sync_form_id);
    struct Case {
        Bytes input;
        std::string error;  // empty: decodes as the item without mods
    };
    // After the item, the legacy layout holds two optional values, each behind a tag of 0 or 1.
    // Their contents are read past and dropped, so the second case, with ten payload bytes, still
    // yields no mods. A missing second tag or a cut payload is too short.
    const std::vector<Case> cases = {
        {cat({item, {0, 0}}), ""},
        {cat({item, {1, 0xAA, 0xBB, 1, 1, 2, 3, 4, 5, 6, 7, 8}}), ""},
        {cat({item, {0, 1, 1, 2}}), "message too short"},
        {cat({item, {0}}), "message too short"},
        {cat({item, {1, 0xAA}}), "message too short"},
        {cat({item, {2, 0}}), "unsupported option tag 2"},
        {cat({item, {0, 3}}), "unsupported option tag 3"},
    };
    for (const Case& c : cases) {
        const auto stack = decode(c.input, read_container_stack_identity, /*legacy=*/true);
        if (c.error.empty()) {
            ASSERT_TRUE(stack.has_value()) << fmt::format("{}", stack.error());
            EXPECT_EQ(stack->item, form("Old.esm", 3));
            EXPECT_TRUE(stack->mods.empty());
        } else {
            ASSERT_FALSE(stack.has_value());
            EXPECT_EQ(fmt::format("{}", stack.error()), c.error);
        }
    }
    // The current layout reads the same first two bytes as an empty mod list.
    EXPECT_TRUE(decode(cat({item, {0, 0}}), read_container_stack_identity).has_value());
}

TEST(ContainerStackIdentity, EqualityIgnoresModOrderButCountsCopies) {
    const ContainerStackIdentity ab{form("Gun.esm", 1), {mod_a, mod_b}};
    EXPECT_EQ(ab, (ContainerStackIdentity{form("Gun.esm", 1), {mod_b, mod_a}}));
    // Both sides hold the same two distinct mods, but one side has mod_a twice. Comparing them as
    // sets would call them equal.
    EXPECT_NE(ab, (ContainerStackIdentity{form("Gun.esm", 1), {mod_a, mod_b, mod_a}}));
    ObjectMod other_rank = mod_b;
    other_rank.rank = 9;
    EXPECT_NE(ab, (ContainerStackIdentity{form("Gun.esm", 1), {mod_a, other_rank}}));
    // Plug-in names compare case-sensitively, so Gun.esm and gun.esm name different items.
    EXPECT_NE(ab, (ContainerStackIdentity{form("gun.esm", 1), {mod_a, mod_b}}));
    EXPECT_NE(ab, (ContainerStackIdentity{form("Gun.esm", 2), {mod_a, mod_b}}));

    // The repeated runtime(1) collapses, while placed(1) stays separate although it uses the same
    // number, which leaves 2 keys.
    const std::unordered_set<ContainerIdentity> keys{runtime(1), placed(1), runtime(1)};
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_NE(runtime(1), placed(1));
}

TEST(ContainerWire, Refusals) {
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string error;
    };
    const Bytes stack = encode(ContainerStackIdentity{form("I", 1), {}}, write_container_stack_identity);
    const auto err = [](const Bytes& b, auto read) { return decode_error(b, read); };
    // The parentheses matter: this is eight bytes of value 1, where braces would make the two
    // bytes 8 and 1.
    const Bytes op = Bytes(8, 1);
    const Bytes rt = {2, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<Case> cases = {
        {"identity tag 0", [&] { return err({0}, read_container_identity); }, "unsupported container identity kind 0"},
        {"identity tag 3", [&] { return err({3}, read_container_identity); }, "unsupported container identity kind 3"},
        {"runtime id 0",
         [&] {
             return err({2, 0, 0, 0, 0, 0, 0, 0, 0}, read_container_identity);
         },
         "invalid server reference id 0"},
        {"direction 0",
         [&] {
             return err(cat({op, rt, Bytes(8, 0), {0}, stack}), read_container_transaction);
         },
         "unsupported container transfer direction 0"},
        {"direction 3",
         [&] {
             return err(cat({op, rt, Bytes(8, 0), {3}, stack}), read_container_transaction);
         },
         "unsupported container transfer direction 3"},
        {"result of 8 bytes", [&] { return err(op, read_container_transaction_result); }, "message too short"},
        {"result status 0",
         [&] {
             // The input ends at the status byte, so this error also shows that the status is
             // checked before the snapshot is read. Otherwise the text would be "message too
             // short".
             return err(cat({op, {0}}), read_container_transaction_result);
         },
         "unsupported container transaction status 0"},
        {"result status 6",
         [&] {
             return err(cat({op, {6}}), read_container_transaction_result);
         },
         "unsupported container transaction status 6"},
        {"seed status 5", [&] { return err({5}, read_container_seed_result); }, "unsupported container seed status 5"},
        {"forged entry count",
         [&] {
             // The two count bytes claim 65535 entries but none follow.
             return err(cat({rt, Bytes(8, 0), {0xFF, 0xFF}}), read_container_snapshot);
         },
         "message too short"},
        {"snapshot trailing",
         [&] {
             // The count of 0 completes the snapshot, so the 9 is one byte left over.
             return err(cat({rt, Bytes(8, 0), {0, 0, 9}}), read_container_snapshot);
         },
         "message has 1 trailing bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.error) << c.what;
}

}  // namespace
}  // namespace vyr::protocol
