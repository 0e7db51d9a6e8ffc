// Containers and their item stacks: how a container and a stack are named,
// the snapshot the server keeps and sends, a client's put or take, and the
// results of a transaction and of seeding a container, with their wire
// layouts. Older save files hold stacks in a layout without mods; the stack
// reader follows the reader's legacy-layout flag.
//
// Readers follow the `ByteReader` convention (first failure kept in the
// reader); writers append and cannot fail.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {

namespace container_identity {
struct StaticReference {
    ReferenceIdentity reference;
    VYR_DEBUG_FIELDS(StaticReference, reference)
    friend auto operator<=>(const StaticReference&, const StaticReference&) = default;
};
struct RuntimeReference {
    ServerRefId id{};
    VYR_DEBUG_FIELDS(RuntimeReference, id)
    friend auto operator<=>(const RuntimeReference&, const RuntimeReference&) = default;
};
}  // namespace container_identity

// How a container is named: a reference in the world (tag 1) or a container
// the server created (tag 2).
struct ContainerIdentity {
    using StaticReference = container_identity::StaticReference;
    using RuntimeReference = container_identity::RuntimeReference;

    VYR_PROTOCOL_VARIANT(ContainerIdentity, StaticReference, RuntimeReference)
    friend auto operator<=>(const ContainerIdentity&, const ContainerIdentity&) = default;
};

// What makes items one stack. Two stacks are equal when their items are and
// their mods are the same mods in any order, copies counted.
struct ContainerStackIdentity {
    SyncFormId item;
    std::vector<ObjectMod> mods;
    VYR_DEBUG_FIELDS(ContainerStackIdentity, item, mods)
    friend bool operator==(const ContainerStackIdentity& a, const ContainerStackIdentity& b);
};

struct ContainerEntry {
    ContainerStackIdentity stack;
    std::uint32_t count = 0;
    VYR_DEBUG_FIELDS(ContainerEntry, stack, count)
    friend bool operator==(const ContainerEntry&, const ContainerEntry&) = default;
};

struct ContainerSnapshot {
    ContainerIdentity container;
    std::uint64_t revision = 0;
    std::vector<ContainerEntry> entries;
    VYR_DEBUG_FIELDS(ContainerSnapshot, container, revision, entries)
    friend bool operator==(const ContainerSnapshot&, const ContainerSnapshot&) = default;
};

enum class ContainerTransferDirection : std::uint8_t { Take = 1, Put = 2 };

struct ContainerTransaction {
    std::uint64_t operation_id = 0;
    ContainerIdentity container;
    std::uint64_t expected_revision = 0;
    ContainerTransferDirection direction = ContainerTransferDirection::Take;
    ContainerStackIdentity stack;
    std::uint32_t count = 0;
    VYR_DEBUG_FIELDS(ContainerTransaction, operation_id, container, expected_revision, direction, stack, count)
    friend bool operator==(const ContainerTransaction&, const ContainerTransaction&) = default;
};

enum class ContainerTransactionStatus : std::uint8_t {
    Committed = 1,
    StaleRevision = 2,
    ZeroCount = 3,
    InsufficientCount = 4,
    CountOverflow = 5,
};

struct ContainerTransactionResult {
    ContainerSnapshot snapshot;
    std::uint64_t operation_id = 0;
    ContainerTransactionStatus status = ContainerTransactionStatus::Committed;
    VYR_DEBUG_FIELDS(ContainerTransactionResult, snapshot, operation_id, status)
    friend bool operator==(const ContainerTransactionResult&, const ContainerTransactionResult&) = default;
};

enum class ContainerSeedStatus : std::uint8_t {
    Accepted = 1,
    AlreadyExists = 2,
    NotCellAuthority = 3,
    HeldForCellAuthority = 4,
};

struct ContainerSeedResult {
    ContainerSeedStatus status = ContainerSeedStatus::Accepted;
    ContainerSnapshot snapshot;
    VYR_DEBUG_FIELDS(ContainerSeedResult, status, snapshot)
    friend bool operator==(const ContainerSeedResult&, const ContainerSeedResult&) = default;
};

// ---- readers ----

ContainerIdentity read_container_identity(ByteReader& r);
ContainerStackIdentity read_container_stack_identity(ByteReader& r);
ContainerSnapshot read_container_snapshot(ByteReader& r);
ContainerTransaction read_container_transaction(ByteReader& r);
ContainerTransactionResult read_container_transaction_result(ByteReader& r);
ContainerSeedResult read_container_seed_result(ByteReader& r);

// ---- writers ----

void write_container_identity(Bytes& out, const ContainerIdentity& identity);
void write_container_stack_identity(Bytes& out, const ContainerStackIdentity& stack);
void write_container_snapshot(Bytes& out, const ContainerSnapshot& snapshot);
// The client's layout of a transaction; the server only reads it.
void write_container_transaction(Bytes& out, const ContainerTransaction& transaction);
void write_container_transaction_result(Bytes& out, const ContainerTransactionResult& result);
void write_container_seed_result(Bytes& out, const ContainerSeedResult& result);

}  // namespace vyr::protocol

template <>
struct std::hash<vyr::protocol::ContainerIdentity> {
    std::size_t operator()(const vyr::protocol::ContainerIdentity& c) const noexcept {
        std::size_t h = c.value.index();
        if (const auto* s = c.get_if<vyr::protocol::ContainerIdentity::StaticReference>()) {
            vyr::protocol::hash_combine(h, std::hash<vyr::protocol::ReferenceIdentity>{}(s->reference));
        } else if (const auto* rt = c.get_if<vyr::protocol::ContainerIdentity::RuntimeReference>()) {
            vyr::protocol::hash_combine(h, std::hash<vyr::protocol::ServerRefId>{}(rt->id));
        }
        return h;
    }
};
