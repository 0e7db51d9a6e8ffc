/*
 * Turns containers, their stacks and the results about them into bytes and back. The larger
 * readers and writers are built from the identity, stack and snapshot ones, so a change to one of
 * those reaches the messages that contain it. Each pair must keep the same field order, as nothing
 * in the bytes names a field. Readers run on after a failure and return a partly filled value, so
 * the caller must check the ByteReader before using it.
 */
#include "protocol/container_values.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// Both stack layouts take at least a form and two bytes (a mod count, or two
// absent tags); an entry adds its count.
constexpr std::size_t min_container_entry_bytes = min_sync_form_id_bytes + 2 + 4;

// An optional value of `n` bytes that older save files carry in a stack and
// nothing reads any more.
void skip_optional_bytes(ByteReader& r, std::size_t n) {
    // The tag is consumed even when it says absent. The ok() test is needed as well, because the
    // tag read itself can fail.
    if (!r.read_option_tag() || !r.ok()) return;
    // Checked before the loop, so with 5 bytes left and n of 8 the reader fails without consuming
    // part of the value.
    if (r.remaining() < n) {
        r.fail(K::MessageTooShort);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) (void)r.read_u8();
}

ContainerEntry read_container_entry(ByteReader& r) {
    ContainerEntry e;
    e.stack = read_container_stack_identity(r);
    e.count = r.read_u32();
    return e;
}

void write_container_entry(Bytes& out, const ContainerEntry& e) {
    write_container_stack_identity(out, e.stack);
    write_u32(out, e.count);
}

}  // namespace

bool operator==(const ContainerStackIdentity& a, const ContainerStackIdentity& b) {
    if (a.item.local_form_id != b.item.local_form_id || a.item.plugin != b.item.plugin) return false;
    // Settles unequal lengths before any key is built. For equal lengths the keys ignore order:
    // {A, B} equals {B, A}, but {A, A, B} differs from {A, B, B}.
    if (a.mods.size() != b.mods.size()) return false;
    return object_mod_identity_key(a.mods) == object_mod_identity_key(b.mods);
}

ContainerIdentity read_container_identity(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    // Without this return a tag that could not be read would go on to the switch as if it were
    // real.
    if (!r.ok()) return {};
    switch (tag) {
    case 1: return ContainerIdentity::StaticReference{r.read_reference_identity()};
    case 2: return ContainerIdentity::RuntimeReference{r.read_server_ref_id()};
    default: r.fail(K::UnsupportedContainerIdentityKind, tag); return {};
    }
}

ContainerStackIdentity read_container_stack_identity(ByteReader& r) {
    ContainerStackIdentity s;
    s.item = r.read_sync_form_id();
    // Mods stay empty for a legacy stack. Its two optionals take 2 bytes when both are absent and
    // 1 + 2 + 1 + 8 = 12 when both are present.
    if (r.legacy()) {
        skip_optional_bytes(r, 2);
        skip_optional_bytes(r, 8);
    } else {
        s.mods = read_object_mods(r);
    }
    return s;
}

ContainerSnapshot read_container_snapshot(ByteReader& r) {
    ContainerSnapshot s;
    s.container = read_container_identity(r);
    s.revision = r.read_u64();
    s.entries = r.read_list(min_container_entry_bytes, read_container_entry);
    return s;
}

ContainerTransaction read_container_transaction(ByteReader& r) {
    ContainerTransaction t;
    t.operation_id = r.read_u64();
    t.container = read_container_identity(r);
    t.expected_revision = r.read_u64();
    t.direction =
        static_cast<ContainerTransferDirection>(r.read_enum_byte(K::UnsupportedContainerTransferDirection, 1, 2));
    t.stack = read_container_stack_identity(r);
    // A count of 0 passes here; ZeroCount exists as a transaction status for it.
    t.count = r.read_u32();
    return t;
}

ContainerTransactionResult read_container_transaction_result(ByteReader& r) {
    ContainerTransactionResult t;
    // The wire order is operation id, status, snapshot, which differs from the order of the
    // struct's members.
    t.operation_id = r.read_u64();
    t.status =
        static_cast<ContainerTransactionStatus>(r.read_enum_byte(K::UnsupportedContainerTransactionStatus, 1, 5));
    t.snapshot = read_container_snapshot(r);
    return t;
}

ContainerSeedResult read_container_seed_result(ByteReader& r) {
    ContainerSeedResult s;
    s.status = static_cast<ContainerSeedStatus>(r.read_enum_byte(K::UnsupportedContainerSeedStatus, 1, 4));
    s.snapshot = read_container_snapshot(r);
    return s;
}

void write_container_identity(Bytes& out, const ContainerIdentity& identity) {
    if (const auto* s = identity.get_if<ContainerIdentity::StaticReference>()) {
        write_u8(out, 1);
        write_reference_identity(out, s->reference);
    } else {
        write_u8(out, 2);
        // Relies on there being just two alternatives. With a third, std::get would throw here
        // after the tag 2 had already been written.
        write_u64(out, std::get<ContainerIdentity::RuntimeReference>(identity.value).id.value);
    }
}

// Writes only the layout with mods, so a stack read from a legacy save comes out with an empty mod
// list and must be read back with the legacy flag off.
void write_container_stack_identity(Bytes& out, const ContainerStackIdentity& stack) {
    write_sync_form_id(out, stack.item);
    write_object_mods(out, stack.mods);
}

void write_container_snapshot(Bytes& out, const ContainerSnapshot& snapshot) {
    write_container_identity(out, snapshot.container);
    write_u64(out, snapshot.revision);
    write_list(out, snapshot.entries, write_container_entry);
}

void write_container_transaction(Bytes& out, const ContainerTransaction& transaction) {
    write_u64(out, transaction.operation_id);
    write_container_identity(out, transaction.container);
    write_u64(out, transaction.expected_revision);
    write_u8(out, static_cast<std::uint8_t>(transaction.direction));
    write_container_stack_identity(out, transaction.stack);
    write_u32(out, transaction.count);
}

void write_container_transaction_result(Bytes& out, const ContainerTransactionResult& result) {
    write_u64(out, result.operation_id);
    write_u8(out, static_cast<std::uint8_t>(result.status));
    write_container_snapshot(out, result.snapshot);
}

void write_container_seed_result(Bytes& out, const ContainerSeedResult& result) {
    write_u8(out, static_cast<std::uint8_t>(result.status));
    write_container_snapshot(out, result.snapshot);
}

}  // namespace vyr::protocol
