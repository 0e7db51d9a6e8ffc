/*
 * Decides which activation bases are admitted, from two JSON documents: a policy listing scripts
 * and bases, and a list of the scripts each base carries. The readers turn text into records and
 * stop at the first error, whose text names the place in the document. The parse functions tag
 * that error with its document, and `admitted_bases` then combines both results into one set.
 * `ActivationPolicy::allows` answers single lookups against an allowed and a denied set.
 */
#include "game_data/activation_policy.hpp"

#include <utility>

#include "base/text_display.hpp"
#include "game_data/embedded_documents.hpp"
#include "game_data/json_document.hpp"

namespace vyr::server {
namespace {

namespace jd = json_document;

// Each step returns the reader's own error, so a missing key and a value of the wrong type stay
// distinguishable. The member path is extended before a value is read, so the message can point at
// the member and not just at its object.
jd::Read<AllowedBase> read_base(const jd::Json& value, std::string_view path) {
    const auto members = jd::object(value, path);
    if (!members) return std::unexpected(members.error());
    const auto plugin = jd::required(**members, "plugin", path);
    if (!plugin) return std::unexpected(plugin.error());
    auto plugin_name = jd::string(**plugin, jd::member_path(path, "plugin"));
    if (!plugin_name) return std::unexpected(plugin_name.error());
    const auto form = jd::required(**members, "local_form_id", path);
    if (!form) return std::unexpected(form.error());
    const auto form_id = jd::form_id(**form, jd::member_path(path, "local_form_id"));
    if (!form_id) return std::unexpected(form_id.error());
    return AllowedBase{std::move(*plugin_name), *form_id};
}

jd::Read<AllowedScript> read_script(const jd::Json& value, std::string_view path) {
    const auto members = jd::object(value, path);
    if (!members) return std::unexpected(members.error());
    const auto script = jd::required(**members, "script", path);
    if (!script) return std::unexpected(script.error());
    auto name = jd::string(**script, jd::member_path(path, "script"));
    if (!name) return std::unexpected(name.error());
    return AllowedScript{std::move(*name)};
}

// A record here is a base with one more key, so `read_base` does the first part and its errors
// pass through unchanged.
jd::Read<BaseScripts> read_base_scripts(const jd::Json& value, std::string_view path) {
    auto base = read_base(value, path);
    if (!base) return std::unexpected(base.error());
    // `get_ref` throws on a value that is not an object; `read_base` has already returned an error
    // for that case, so this access cannot fail. Keep it after that call.
    const auto& members = value.get_ref<const jd::Json::object_t&>();
    const auto scripts = jd::required(members, "scripts", path);
    if (!scripts) return std::unexpected(scripts.error());
    auto names = jd::string_list(**scripts, jd::member_path(path, "scripts"));
    if (!names) return std::unexpected(names.error());
    return BaseScripts{std::move(base->plugin), base->local_form_id, std::move(*names)};
}

// Reads every element of the array under `key` with `read_one`; an absent
// key gives an empty list.
template <class T, class ReadOne>
jd::Read<std::vector<T>> read_list(const jd::Json::object_t& members, const std::string& key, ReadOne read_one) {
    std::vector<T> out;
    const jd::Json* value = jd::find(members, key);
    // Absent and wrongly typed differ: no key is a valid empty list, while a key holding something
    // other than an array is an error below.
    if (value == nullptr) return out;
    const auto items = jd::array(*value, key);
    if (!items) return std::unexpected(items.error());
    out.reserve((*items)->size());
    for (std::size_t i = 0; i < (*items)->size(); ++i) {
        // The index goes into the path, so an error in the third element is reported against index
        // 2. One bad element fails the whole list; no partial list is returned.
        auto item = read_one((**items)[i], jd::element_path(key, i));
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// Both lists are optional: the document {} parses to a policy that allows nothing, while a
// document that is not an object is an error.
jd::Read<ActivationPolicyFile> read_policy(std::string_view text) {
    const auto document = jd::parse(text);
    if (!document) return std::unexpected(document.error());
    const auto members = jd::object(*document, "the document");
    if (!members) return std::unexpected(members.error());
    auto scripts = read_list<AllowedScript>(**members, "allowed_activation_scripts", read_script);
    if (!scripts) return std::unexpected(scripts.error());
    auto bases = read_list<AllowedBase>(**members, "allowed_activation_bases", read_base);
    if (!bases) return std::unexpected(bases.error());
    return ActivationPolicyFile{std::move(*scripts), std::move(*bases)};
}

jd::Read<BaseScriptsFile> read_generated(std::string_view text) {
    const auto document = jd::parse(text);
    if (!document) return std::unexpected(document.error());
    const auto members = jd::object(*document, "the document");
    if (!members) return std::unexpected(members.error());
    // Checked here because `read_list` would take a missing key for an empty list, and a document
    // without its records would then pass as one that has none. An empty array under the key is
    // still accepted.
    if (jd::find(**members, "base_scripts") == nullptr) {
        return std::unexpected(std::string("the document: missing key \"base_scripts\""));
    }
    auto records = read_list<BaseScripts>(**members, "base_scripts", read_base_scripts);
    if (!records) return std::unexpected(records.error());
    return BaseScriptsFile{std::move(*records)};
}

}  // namespace

// Denial is tested before allowance, so a base present in both sets is refused. An unknown base
// (no value) is refused too, and so is everything when the allowed set is empty.
bool ActivationPolicy::allows(const std::optional<AllowedBase>& base) const {
    if (!base) return false;
    // The emptiness test only saves hashing the base when nothing is denied; the result is the
    // same without it.
    if (!denied_.empty() && denied_.contains(*base)) return false;
    if (allowed_.empty()) return false;
    return allowed_.contains(*base);
}

std::string_view document_name(ActivationDocument document) {
    switch (document) {
    case ActivationDocument::Policy: return "activation_policy.json";
    case ActivationDocument::BaseScripts: return "activation_base_scripts.json";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new enumerator is left out.
    return "activation document";
}

// Adds which document failed to the plain error text, which the formatter below needs to name it.
std::expected<ActivationPolicyFile, ActivationPolicyError> parse_activation_policy(std::string_view text) {
    auto file = read_policy(text);
    if (!file) return std::unexpected(ActivationPolicyError{ActivationDocument::Policy, std::move(file.error())});
    return std::move(*file);
}

std::expected<BaseScriptsFile, ActivationPolicyError> parse_base_scripts(std::string_view text) {
    auto file = read_generated(text);
    if (!file) return std::unexpected(ActivationPolicyError{ActivationDocument::BaseScripts, std::move(file.error())});
    return std::move(*file);
}

// Script names are compared in ASCII lower case on both sides, so "DoorScript" in the policy
// matches "doorscript" in a record. With A and B allowed, a base carrying [a, B] is admitted and
// one carrying [A, C] is not, unless the policy lists that base itself.
AllowedBaseSet admitted_bases(const ActivationPolicyFile& policy, const BaseScriptsFile& base_scripts) {
    std::unordered_set<std::string> allowed_scripts;
    for (const AllowedScript& s : policy.allowed_activation_scripts) allowed_scripts.insert(ascii_lower(s.script));

    AllowedBaseSet admitted;
    for (const BaseScripts& record : base_scripts.base_scripts) {
        // Every script must be safe: a base with one unlisted script would run
        // it, quest content among them, on every receiving game.
        if (record.scripts.empty()) continue;
        // Starts true, so a record without scripts would be admitted by default; the check above
        // keeps such records out, and they can enter only through the policy's own base list.
        bool all_allowed = true;
        for (const std::string& script : record.scripts) {
            if (!allowed_scripts.contains(ascii_lower(script))) {
                all_allowed = false;
                break;
            }
        }
        if (all_allowed) admitted.insert(AllowedBase{record.plugin, record.local_form_id});
    }
    // Reviewed one by one: admitted whatever their scripts are.
    for (const AllowedBase& base : policy.allowed_activation_bases) admitted.insert(base);
    // A base admitted by both routes is held once, since this is a set.
    return admitted;
}

std::expected<ActivationPolicyFile, ActivationPolicyError> parsed_policy() {
    return parse_activation_policy(embedded_documents::activation_policy());
}

// Uses the documents embedded in the program; the overload below does the work on any pair of
// texts.
std::expected<AllowedBaseSet, ActivationPolicyError> baseline_allowed_bases() {
    return baseline_allowed_bases(embedded_documents::activation_policy(),
                                  embedded_documents::activation_base_scripts());
}

std::expected<AllowedBaseSet, ActivationPolicyError> baseline_allowed_bases(std::string_view policy_text,
                                                                            std::string_view base_scripts_text) {
    // The policy is parsed first, so when both texts are malformed only the policy's error is
    // returned.
    const auto policy = parse_activation_policy(policy_text);
    if (!policy) return std::unexpected(policy.error());
    const auto base_scripts = parse_base_scripts(base_scripts_text);
    if (!base_scripts) return std::unexpected(base_scripts.error());
    return admitted_bases(*policy, *base_scripts);
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::ActivationPolicyError>::format(
    const vyr::server::ActivationPolicyError& e, format_context& ctx) const {
    const std::string_view name = vyr::server::document_name(e.document);
    // The debug form quotes both strings and shows the error as a structure; the plain form is a
    // sentence for display.
    if (debug()) {
        return fmt::format_to(ctx.out(), "Malformed {{ document: {}, description: {} }}",
                              vyr::protocol::debug_quote(name), vyr::protocol::debug_quote(e.description));
    }
    return fmt::format_to(ctx.out(), "embedded {} is malformed: {}", name, e.description);
}
