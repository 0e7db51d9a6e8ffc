// The sync policy baseline: the quests and global variables that players
// share by default, read from the compiled-in sync policy data
// (sync_policy_data.json). Every quest and global sync policy starts from it:
// the defaults, and the policies the configuration builds by adding the
// operator's extra names.
//
// The document is one JSON object. `quests` and `globals` are arrays of
// editor ids; an absent one is empty. Every other key is skipped whatever its
// value. A repeated key, a list that is not an array of strings, and anything
// but whitespace after the object make it unreadable. Names are kept exactly
// as written (the policies ignore ASCII case when they compare), and an exact
// duplicate collapses into one entry.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"

namespace vyr::server {

// The document as read.
struct SyncPolicyDocument {
    std::vector<std::string> quests;
    std::vector<std::string> globals;
};

// An unreadable document; the reader's account of the fault.
struct SyncPolicyDataError {
    std::string description;
    friend bool operator==(const SyncPolicyDataError&, const SyncPolicyDataError&) = default;
};

struct SyncPolicyBaseline {
    std::set<std::string> quests;   // ordered by byte value
    std::set<std::string> globals;  // ordered by byte value

    // The baseline of the compiled-in document. It has no error result: the
    // document is part of the program, and a build whose document cannot be
    // read stops with "the embedded sync policy data must be valid json" at
    // the first call, which start-up makes before any connection. The
    // document is read once; every call returns the same sets.
    static SyncPolicyBaseline embedded();

    static std::expected<SyncPolicyBaseline, SyncPolicyDataError> read(std::string_view text);
    // `read`, stopping the process with the message above on a fault.
    static SyncPolicyBaseline read_or_stop(std::string_view text);

    friend bool operator==(const SyncPolicyBaseline&, const SyncPolicyBaseline&) = default;
};

std::expected<SyncPolicyDocument, SyncPolicyDataError> read_sync_policy_document(std::string_view text);

}  // namespace vyr::server

// "{}": `the embedded sync policy data must be valid json: <fault>`;
// "{:?}": `SyncPolicyDataError { description: "<fault>" }`.
template <>
struct fmt::formatter<vyr::server::SyncPolicyDataError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::SyncPolicyDataError& e, format_context& ctx) const;
};
