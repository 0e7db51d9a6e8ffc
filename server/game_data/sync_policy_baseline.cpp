/*
 * Turns the JSON text of the sync policy data into two sets of names, passing through a document
 * of plain lists on the way. Each stage returns the first fault it meets as an error value, and
 * only the path used for the compiled-in text turns that fault into a process abort. The formatter
 * at the end supplies the wording of the message printed then.
 */
#include "game_data/sync_policy_baseline.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "game_data/embedded_documents.hpp"
#include "game_data/json_document.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {
namespace {

namespace jd = json_document;

// An absent key reads as an empty list.
jd::Read<std::vector<std::string>> optional_list(const jd::Json::object_t& members, const std::string& key) {
    // Only a missing key counts as empty. A key present with null is refused: "quests: expected an
    // array, found null".
    const jd::Json* value = jd::find(members, key);
    if (value == nullptr) return std::vector<std::string>{};
    return jd::string_list(*value, key);
}

}  // namespace

std::expected<SyncPolicyDocument, SyncPolicyDataError> read_sync_policy_document(std::string_view text) {
    const auto document = jd::parse(text);
    if (!document) return std::unexpected(SyncPolicyDataError{document.error()});
    // `members` points into `document`, so the parsed value must outlive both list reads; the
    // lists themselves are copies.
    const auto members = jd::object(*document, "the document");
    if (!members) return std::unexpected(SyncPolicyDataError{members.error()});
    auto quests = optional_list(**members, "quests");
    if (!quests) return std::unexpected(SyncPolicyDataError{std::move(quests.error())});
    auto globals = optional_list(**members, "globals");
    if (!globals) return std::unexpected(SyncPolicyDataError{std::move(globals.error())});
    return SyncPolicyDocument{std::move(*quests), std::move(*globals)};
}

std::expected<SyncPolicyBaseline, SyncPolicyDataError> SyncPolicyBaseline::read(std::string_view text) {
    auto document = read_sync_policy_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    SyncPolicyBaseline baseline;
    // Exact duplicates collapse here, but case is kept: ["A", "A", "a"] leaves two entries, "A"
    // and "a".
    for (std::string& quest : document->quests) baseline.quests.insert(std::move(quest));
    for (std::string& global : document->globals) baseline.globals.insert(std::move(global));
    return baseline;
}

SyncPolicyBaseline SyncPolicyBaseline::read_or_stop(std::string_view text) {
    auto baseline = read(text);
    if (!baseline) {
        // Only a broken build gets here, before any player is connected.
        const std::string message = fmt::format("{}\n", baseline.error());
        std::fputs(message.c_str(), stderr);
        // Flushed by hand because abort need not flush open streams, and the message could be
        // lost.
        std::fflush(stderr);
        std::abort();
    }
    return std::move(*baseline);
}

SyncPolicyBaseline SyncPolicyBaseline::embedded() {
    // Read on first use, which start-up makes; thread-safe by the language.
    static const SyncPolicyBaseline baseline = read_or_stop(embedded_documents::sync_policy_data());
    // Returns a copy, so a caller can add names to its own sets without changing what later calls
    // get.
    return baseline;
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::SyncPolicyDataError>::format(
    const vyr::server::SyncPolicyDataError& e, format_context& ctx) const {
    if (debug()) {
        return fmt::format_to(ctx.out(), "SyncPolicyDataError {{ description: {} }}",
                              vyr::protocol::debug_quote(e.description));
    }
    return fmt::format_to(ctx.out(), "the embedded sync policy data must be valid json: {}", e.description);
}
