/*
 * Refuses records that the file readers would reject or read back cut short, and words those
 * refusals. A check made on a single record runs in two steps: count the elements of its lists,
 * then encode it and measure the body. The section writers take only the list counts from here,
 * because write_frame measures the body it has just written. A refusal built here carries position
 * 0, which write_section replaces together with the section.
 */
#include "persistence/save_limits.hpp"

#include <fmt/format.h>

#include "protocol/records.hpp"

namespace vyr::server {

namespace {

// A list of 65,535 elements passes and one of 65,536 is refused, since the count in the file has
// 16 bits.
SaveCheck too_long(SaveSection section, std::size_t size) {
    if (size <= list_element_limit) return {};
    return std::unexpected(SaveEncodeError{SaveEncodeError::Kind::ListTooLong, section, 0, size, list_element_limit});
}

SaveCheck too_large(SaveSection section, std::size_t size, std::size_t limit) {
    if (size <= limit) return {};
    return std::unexpected(SaveEncodeError{SaveEncodeError::Kind::RecordTooLarge, section, 0, size, limit});
}

}  // namespace

static std::string to_string(SaveSection section) {
    switch (section) {
    case SaveSection::WorldMutations: return "world mutation";
    case SaveSection::Containers: return "container snapshot";
    case SaveSection::ContainerOperations: return "container operation";
    case SaveSection::Environments: return "environment snapshot";
    case SaveSection::Quests: return "quest";
    case SaveSection::Globals: return "global variable";
    case SaveSection::IdentitySessions: return "identity session";
    case SaveSection::CreatedActors: return "created actor";
    case SaveSection::PlayerBlocks: return "player block";
    case SaveSection::ContainerPayers: return "container payer";
    case SaveSection::NewIdentities: return "new identity";
    case SaveSection::ActorCells: return "actor cell";
    case SaveSection::WorldReferenceAnswers: return "world reference answer";
    case SaveSection::ActorReferenceAnswers: return "actor reference answer";
    case SaveSection::CommittedContainerOperations: return "committed container operation";
    case SaveSection::VisitorRecords: return "visitor record";
    case SaveSection::MovedReferences: return "moved reference";
    case SaveSection::CellNames: return "cell name";
    }
    return "unknown";
}

static std::string to_string(const SaveEncodeError& error) {
    switch (error.kind) {
    case SaveEncodeError::Kind::RecordTooLarge:
        return fmt::format("{} record {} is too large to save ({} bytes, at most {} can be read back)",
                           to_string(error.section), error.index, error.size, error.limit);
    case SaveEncodeError::Kind::ListTooLong:
        // A list of 70,000 in the fourth snapshot reads "container snapshot record 3 holds a list
        // too long to save (70000 elements, at most 65535 can be read back)"; positions count from
        // 0.
        return fmt::format("{} record {} holds a list too long to save ({} elements, at most {} can be read back)",
                           to_string(error.section), error.index, error.size, error.limit);
    }
    return "unknown save encode error";
}

static std::string debug_string(const SaveEncodeError& error) {
    const char* kind = error.kind == SaveEncodeError::Kind::RecordTooLarge ? "RecordTooLarge" : "ListTooLong";
    return fmt::format("{} {{ section: {:?}, index: {}, size: {}, limit: {} }}", kind, to_string(error.section),
                       error.index, error.size, error.limit);
}

SaveCheck check_list_lengths(const protocol::WorldMutation& mutation) {
    // Only a ReferenceCreated mutation has a list that is counted here; every other kind passes.
    const auto* created = mutation.kind.get_if<protocol::WorldMutationKind::ReferenceCreated>();
    return created ? too_long(SaveSection::WorldMutations, created->mods.size()) : SaveCheck{};
}

SaveCheck check_list_lengths(const protocol::ContainerSnapshot& snapshot) {
    // The entry count comes first, so an overlong snapshot is refused before its entries are
    // walked. Both refusals name Containers, even for a snapshot inside an operation record;
    // write_section then puts in the section being written.
    if (auto r = too_long(SaveSection::Containers, snapshot.entries.size()); !r) return r;
    for (const protocol::ContainerEntry& entry : snapshot.entries) {
        if (auto r = too_long(SaveSection::Containers, entry.stack.mods.size()); !r) return r;
    }
    return {};
}

SaveCheck check_save_record(const protocol::WorldMutationRecord& record) {
    // The lists are counted before the body is encoded, because a clamped count in the encoded
    // form would no longer show the excess.
    if (auto r = check_list_lengths(record.mutation); !r) return r;
    return too_large(SaveSection::WorldMutations, protocol::encode_world_mutation_record(record).size(),
                     record_body_limit);
}

SaveCheck check_save_record(const protocol::ContainerSnapshot& snapshot) {
    if (auto r = check_list_lengths(snapshot); !r) return r;
    return too_large(SaveSection::Containers, protocol::encode_container_snapshot(snapshot).size(),
                     container_snapshot_limit);
}

}  // namespace vyr::server

auto fmt::formatter<vyr::server::SaveEncodeError>::format(const vyr::server::SaveEncodeError& e,
                                                          format_context& ctx) const -> format_context::iterator {
    // The finished text is passed as an argument, so braces in it, such as those debug_string
    // writes, are not taken for format fields.
    return fmt::format_to(ctx.out(), "{}", debug() ? vyr::server::debug_string(e) : vyr::server::to_string(e));
}
