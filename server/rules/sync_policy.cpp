/*
 * Decides which quests and global variables may be shared, by looking names up in case-folded
 * allow and deny sets. Mode words are trimmed, lower-cased and matched to an enumerator; plain
 * lists become a policy, whose constructor copies them into the sets that `allows` reads. A
 * default-built policy fills its lists from the baseline names and goes through the same list
 * constructor. The reserved globals stand apart in a fixed table that `allows` does not consult.
 */
#include "rules/sync_policy.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text_display.hpp"
#include "protocol/identifiers.hpp"
#include "rules/sync_policy_names.hpp"

namespace vyr::server {

namespace {

// Length of the Unicode white space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                                "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    // Compares whole byte sequences, so a stray byte out of the middle of a character does not
    // count as a space.
    for (const auto w : wide) {
        if (text.starts_with(w)) return w.size();
    }
    return 0;
}

// Length of the white space character that ends `text`, or 0 (such a
// character is one to three bytes long).
std::size_t trailing_space(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        const std::string_view tail = text.substr(text.size() - len);
        // The whole tail has to be one space character: for "a" followed by U+3000 the lengths 1
        // and 2 see only part of it, and length 3 matches. A tail such as " x" gives 1 for length
        // 2 and is refused.
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

// Text made up of white space alone is emptied by the first loop; the second then gets 0 at once.
// Each pass shortens the view, so both loops end.
std::string trimmed_ascii_lower(std::string_view text) {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return ascii_lower(text);
}

// Both modes read the same two words; only the error names the subject.
template <class Mode>
std::expected<Mode, std::string> policy_mode_from_str(std::string_view text, std::string_view subject) {
    const std::string word = trimmed_ascii_lower(text);
    if (word == "allow_list") return Mode::AllowList;
    if (word == "all_but_denied") return Mode::AllButDenied;
    // Quotes the word after trimming and folding, so " Deny " is reported as "deny".
    return std::unexpected(fmt::format("unknown {} policy {}, expected one of allow_list, all_but_denied", subject,
                                       protocol::debug_quote(word)));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Equal sizes also keep `b[i]` in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 7> reserved_globals = {
    "GameYear", "GameMonth", "GameDay", "GameHour", "GameDaysPassed", "Timescale", "PlayerHasActiveCompanion"};

}  // namespace

std::string_view to_string(QuestPolicyMode mode) {
    // Gives the same words `policy_mode_from_str` accepts, so a printed mode reads back as itself.
    return mode == QuestPolicyMode::AllowList ? "allow_list" : "all_but_denied";
}
std::string_view to_string(GlobalPolicyMode mode) {
    return mode == GlobalPolicyMode::AllowList ? "allow_list" : "all_but_denied";
}

std::expected<QuestPolicyMode, std::string> quest_policy_mode_from_str(std::string_view text) {
    return policy_mode_from_str<QuestPolicyMode>(text, "quest");
}
std::expected<GlobalPolicyMode, std::string> global_policy_mode_from_str(std::string_view text) {
    return policy_mode_from_str<GlobalPolicyMode>(text, "global");
}

// Names that differ only in case, such as "Abc" and "ABC", stay two entries in `names_` but become
// one in `folded_`. Equality compares `names_`, so two sets can give the same lookups and still be
// unequal.
NameSet::NameSet(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {
    for (const std::string& name : names_) folded_.insert(ascii_lower(name));
}

// Has to fold exactly as the constructor does, or stored names would no longer be found.
bool NameSet::contains(std::string_view name) const { return folded_.contains(ascii_lower(name)); }

QuestSyncPolicy::QuestSyncPolicy() {
    QuestPolicyLists lists;
    // The other fields keep the defaults of QuestPolicyLists, so changing those changes this
    // policy too.
    lists.allowed_quests = baseline_sync_policy_names().quests;
    *this = QuestSyncPolicy(lists);
}

QuestSyncPolicy::QuestSyncPolicy(const QuestPolicyLists& lists)
    : enabled_(lists.enabled),
      mode_(lists.mode),
      allowed_types_(lists.allowed_types.begin(), lists.allowed_types.end()),
      allowed_quests_(lists.allowed_quests),
      denied_quests_(lists.denied_quests) {}

bool QuestSyncPolicy::allows(const protocol::QuestProgress& progress) const {
    if (denied_quests_.contains(progress.editor_id)) return false;
    if (mode_ == QuestPolicyMode::AllButDenied) return true;
    // With the default types, a quest of type 3 is admitted here without its name being listed;
    // one of type 6 depends on the name check below.
    if (allowed_types_.contains(progress.quest_type)) return true;
    return allowed_quests_.contains(progress.editor_id);
}

GlobalSyncPolicy::GlobalSyncPolicy() {
    GlobalPolicyLists lists;
    lists.allowed_globals = baseline_sync_policy_names().globals;
    *this = GlobalSyncPolicy(lists);
}

GlobalSyncPolicy::GlobalSyncPolicy(const GlobalPolicyLists& lists)
    : enabled_(lists.enabled),
      mode_(lists.mode),
      allowed_globals_(lists.allowed_globals),
      denied_globals_(lists.denied_globals) {}

bool GlobalSyncPolicy::is_reserved(std::string_view editor_id) {
    for (const std::string_view reserved : reserved_globals) {
        // "gamehour" matches GameHour, while "GameHour2" does not, being one byte longer.
        if (equals_ignoring_ascii_case(editor_id, reserved)) return true;
    }
    return false;
}

// With an empty allow list, AllowList mode admits nothing. With an empty deny list, AllButDenied
// admits even "GameHour", so a caller that must keep reserved names out has to ask `is_reserved`
// as well.
bool GlobalSyncPolicy::allows(std::string_view editor_id) const {
    if (denied_globals_.contains(editor_id)) return false;
    if (mode_ == GlobalPolicyMode::AllButDenied) return true;
    return allowed_globals_.contains(editor_id);
}

}  // namespace vyr::server
