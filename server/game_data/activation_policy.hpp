// The activation policy: which bases' activations the server relays for the
// other players' games to replay.
//
// A replay runs the host-game scripts attached to the activated reference's
// base on every receiving game, so only bases whose every script is known to
// be safe are admitted. Two compiled-in documents decide it:
//   - activation_policy.json, curated by hand: the scripts safe to replay
//     (`allowed_activation_scripts`) and single bases admitted in addition
//     (`allowed_activation_bases`);
//   - activation_base_scripts.json, generated from the game's data: the
//     scripts each activatable base attaches (`base_scripts`).
// A base is admitted when it attaches at least one script and every one of
// them is an allowed script, letter case aside (ASCII), or when it is listed
// as an allowed base. Plug-in names compare exactly. The client plug-in
// derives the same set from the same documents; where the two differ, both
// sides refuse in silence.
//
// Keys a reader does not use are skipped whatever their value. A document is
// malformed when a key repeats in one object, a required key is missing, a
// value has the wrong type, a `local_form_id` is negative, fractional or
// above 4,294,967,295, or anything but whitespace follows the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {

// One activatable base: its plug-in's file name and its local form id. It is
// looked up with a reported reference's base.
using AllowedBase = protocol::SyncFormId;
using AllowedBaseSet = std::unordered_set<AllowedBase>;

struct AllowedScript {
    std::string script;
    friend bool operator==(const AllowedScript&, const AllowedScript&) = default;
};

struct BaseScripts {
    std::string plugin;
    std::uint32_t local_form_id = 0;
    std::vector<std::string> scripts;  // in document order
    friend bool operator==(const BaseScripts&, const BaseScripts&) = default;
};

// The curated document as read; an absent list is empty.
struct ActivationPolicyFile {
    std::vector<AllowedScript> allowed_activation_scripts;
    std::vector<AllowedBase> allowed_activation_bases;
};

// The generated document as read.
struct BaseScriptsFile {
    std::vector<BaseScripts> base_scripts;
};

// The bases whose activations are relayed. A new policy has both sets empty
// and admits nothing.
class ActivationPolicy {
public:
    ActivationPolicy() = default;
    ActivationPolicy(AllowedBaseSet allowed, AllowedBaseSet denied)
        : allowed_(std::move(allowed)), denied_(std::move(denied)) {}

    // No base, a denied base, or an empty allowed set: false. Otherwise
    // whether the base is allowed. Two lookups at most.
    bool allows(const std::optional<AllowedBase>& base) const;

    const AllowedBaseSet& allowed() const { return allowed_; }
    const AllowedBaseSet& denied() const { return denied_; }

private:
    AllowedBaseSet allowed_;
    AllowedBaseSet denied_;
};

enum class ActivationDocument : std::uint8_t { Policy, BaseScripts };

// "activation_policy.json" or "activation_base_scripts.json".
std::string_view document_name(ActivationDocument document);

// A malformed document. Both are part of the program, so this is a fault of
// the build; start-up stops with it.
struct ActivationPolicyError {
    ActivationDocument document = ActivationDocument::Policy;
    std::string description;  // the reader's account of the fault
    friend bool operator==(const ActivationPolicyError&, const ActivationPolicyError&) = default;
};

std::expected<ActivationPolicyFile, ActivationPolicyError> parse_activation_policy(std::string_view text);
std::expected<BaseScriptsFile, ActivationPolicyError> parse_base_scripts(std::string_view text);

// The admission set of two parsed documents.
AllowedBaseSet admitted_bases(const ActivationPolicyFile& policy, const BaseScriptsFile& base_scripts);

// The compiled-in curated document, parsed.
std::expected<ActivationPolicyFile, ActivationPolicyError> parsed_policy();
// The admission set of the compiled-in documents. The curated document is
// read first; when it is malformed the generated one is not read.
std::expected<AllowedBaseSet, ActivationPolicyError> baseline_allowed_bases();
// The same for the given texts.
std::expected<AllowedBaseSet, ActivationPolicyError> baseline_allowed_bases(std::string_view policy_text,
                                                                            std::string_view base_scripts_text);

}  // namespace vyr::server

// "{}": `embedded activation_policy.json is malformed: <fault>`;
// "{:?}": `Malformed { document: "activation_policy.json", description: "<fault>" }`.
template <>
struct fmt::formatter<vyr::server::ActivationPolicyError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::ActivationPolicyError& e, format_context& ctx) const;
};
