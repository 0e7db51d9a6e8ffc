/*
 * Turns a decode error into text, in two forms. The fmt formatter at the end is the entry point:
 * it picks debug_form, which prints the variant name with what it carries, or display_text, which
 * prints a sentence for people. The variant names come from a table indexed by the enumerator's
 * number, while the sentences come from a switch, so a new error kind needs an entry in both. A
 * kind without a carried number also belongs in carries_nothing.
 */
#include "protocol/decode_error.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// The variant names, in declaration order.
constexpr std::string_view kind_names[] = {
    "MessageTooShort",
    "BadMagic",
    "UnsupportedVersion",
    "UnsupportedMessageKind",
    "UnsupportedCellKind",
    "UnsupportedReferenceIdentityKind",
    "UnsupportedEventDomain",
    "UnsupportedAuthorityReason",
    "UnsupportedReferenceRemovalReason",
    "UnsupportedWorldMutationKind",
    "UnsupportedWorldMutationAxis",
    "UnsupportedContainerIdentityKind",
    "UnsupportedContainerTransferDirection",
    "UnsupportedContainerTransactionStatus",
    "UnsupportedContainerSeedStatus",
    "UnsupportedActorRosterChangeKind",
    "UnsupportedActorCombatTargetKind",
    "ActorCombatGroupTargetsTooLong",
    "UnsupportedPingAnchorKind",
    "UnsupportedDamageSourceKind",
    "UnsupportedEnvironmentScopeKind",
    "UnsupportedLocomotionState",
    "UnsupportedPlayerAttention",
    "UnsupportedVisibilityScope",
    "UnsupportedQuestProgressStatus",
    "UnsupportedQuestRejectReason",
    "UnsupportedGlobalVariableRejectReason",
    "InvalidServerRefId",
    "InvalidPlayerId",
    "StringTooLong",
    "InvalidUtf8",
    "EmptyPluginName",
    "UnsupportedRequestKind",
    "UnsupportedResponseKind",
    "UnsupportedOptionTag",
    "UnsupportedChatChannel",
    "UnsupportedChatRejectReason",
    "UnsupportedAdminGrant",
    "UnsupportedAdminAuthOutcome",
    "UnsupportedAdminArgKind",
    "UnsupportedAdminCommandStatus",
    "AdminPasswordTooLong",
    "AdminTextArgumentTooLong",
    "AdminTooManyArguments",
    "AdminTooManyCommands",
    "TrailingBytes",
};
// Ties the table's length to the enumeration: TrailingBytes is number 45, so 46 names are
// required. The check works only while TrailingBytes stays the last enumerator, so new kinds go
// before it. It compares counts alone, so two names in swapped places would still compile and
// label each other's errors.
static_assert(std::size(kind_names) == static_cast<std::size_t>(K::TrailingBytes) + 1);

// Variants that carry nothing show as their bare name in the debug form.
bool carries_nothing(K kind) {
    // Without this list such errors would print the unused default, as in MessageTooShort(0).
    // BadMagic is not listed because debug_form deals with it first.
    return kind == K::MessageTooShort || kind == K::InvalidUtf8 || kind == K::EmptyPluginName;
}

// Yields one of three shapes: the name with four magic bytes, the bare name, or the name with one
// number.
std::string debug_form(const ProtocolDecodeError& e) {
    // The lookup relies on e.kind being a declared enumerator, since the table ends at
    // TrailingBytes.
    const std::string_view name = kind_names[static_cast<std::size_t>(e.kind)];
    // A bad magic keeps its content in `magic` and leaves `value` at 0, so it has to be handled
    // before the general case. The bytes print as decimal numbers: the letters VYRX would show as
    // BadMagic([86, 89, 82, 88]).
    if (e.kind == K::BadMagic) {
        return fmt::format("{}([{}, {}, {}, {}])", name, e.magic[0], e.magic[1], e.magic[2], e.magic[3]);
    }
    if (carries_nothing(e.kind)) return std::string(name);
    return fmt::format("{}({})", name, e.value);
}

// The switch has no default label, which lets a compiler that warns about unhandled enumerators
// point out a kind that was added without a sentence.
std::string display_text(const ProtocolDecodeError& e) {
    const auto kind = e.kind;
    const auto value = e.value;
    const auto& magic = e.magic;
    switch (kind) {
    case K::MessageTooShort: return "message too short";
    case K::BadMagic: return fmt::format("bad magic [{}, {}, {}, {}]", magic[0], magic[1], magic[2], magic[3]);
    case K::UnsupportedVersion: return fmt::format("unsupported protocol version {}", value);
    case K::UnsupportedMessageKind: return fmt::format("unsupported message kind {}", value);
    case K::UnsupportedCellKind: return fmt::format("unsupported cell kind {}", value);
    case K::UnsupportedReferenceIdentityKind: return fmt::format("unsupported reference identity kind {}", value);
    case K::UnsupportedEventDomain: return fmt::format("unsupported event domain {}", value);
    case K::UnsupportedAuthorityReason: return fmt::format("unsupported authority reason {}", value);
    case K::UnsupportedReferenceRemovalReason: return fmt::format("unsupported reference removal reason {}", value);
    case K::UnsupportedWorldMutationKind: return fmt::format("unsupported world mutation kind {}", value);
    case K::UnsupportedWorldMutationAxis: return fmt::format("unsupported world mutation axis {}", value);
    case K::UnsupportedContainerIdentityKind: return fmt::format("unsupported container identity kind {}", value);
    case K::UnsupportedContainerTransferDirection:
        return fmt::format("unsupported container transfer direction {}", value);
    case K::UnsupportedContainerTransactionStatus:
        return fmt::format("unsupported container transaction status {}", value);
    case K::UnsupportedContainerSeedStatus: return fmt::format("unsupported container seed status {}", value);
    case K::UnsupportedActorRosterChangeKind: return fmt::format("unsupported actor roster change kind {}", value);
    case K::UnsupportedActorCombatTargetKind: return fmt::format("unsupported actor combat target kind {}", value);
    case K::ActorCombatGroupTargetsTooLong:
        // The limit is printed from the shared constant, so the sentence follows when the constant
        // changes. A count of 65 reads "actor combat group target count 65 exceeds 64".
        return fmt::format("actor combat group target count {} exceeds {}", value, actor_combat_group_targets_limit);
    case K::UnsupportedPingAnchorKind: return fmt::format("unsupported ping anchor kind {}", value);
    case K::UnsupportedDamageSourceKind: return fmt::format("unsupported damage source kind {}", value);
    case K::UnsupportedEnvironmentScopeKind: return fmt::format("unsupported environment scope kind {}", value);
    case K::UnsupportedLocomotionState: return fmt::format("unsupported locomotion state {}", value);
    case K::UnsupportedPlayerAttention: return fmt::format("unsupported player attention state {}", value);
    case K::UnsupportedVisibilityScope: return fmt::format("unsupported visibility scope {}", value);
    case K::UnsupportedQuestProgressStatus: return fmt::format("unsupported quest progress status {}", value);
    case K::UnsupportedQuestRejectReason: return fmt::format("unsupported quest reject reason {}", value);
    case K::UnsupportedGlobalVariableRejectReason:
        return fmt::format("unsupported global variable reject reason {}", value);
    case K::InvalidServerRefId: return fmt::format("invalid server reference id {}", value);
    case K::InvalidPlayerId: return fmt::format("invalid player id {}", value);
    // Here `value` is a length in bytes, not characters, and the sentence names no limit, unlike
    // the admin ones further down.
    case K::StringTooLong: return fmt::format("string too long ({} bytes)", value);
    // This sentence and the next are fixed text, because these kinds carry no number.
    case K::InvalidUtf8: return "string is not valid UTF-8";
    case K::EmptyPluginName: return "form identity has an empty plugin name";
    case K::UnsupportedRequestKind: return fmt::format("unsupported request kind {}", value);
    case K::UnsupportedResponseKind: return fmt::format("unsupported response kind {}", value);
    case K::UnsupportedOptionTag: return fmt::format("unsupported option tag {}", value);
    case K::UnsupportedChatChannel: return fmt::format("unsupported chat channel {}", value);
    case K::UnsupportedChatRejectReason: return fmt::format("unsupported chat reject reason {}", value);
    case K::UnsupportedAdminGrant: return fmt::format("unsupported admin grant {}", value);
    case K::UnsupportedAdminAuthOutcome: return fmt::format("unsupported admin auth outcome {}", value);
    case K::UnsupportedAdminArgKind: return fmt::format("unsupported admin argument kind {}", value);
    case K::UnsupportedAdminCommandStatus: return fmt::format("unsupported admin command status {}", value);
    case K::AdminPasswordTooLong:
        // Only the length is shown. The error type has no member for text, so the password itself
        // cannot reach a log through it. A password of 129 bytes reads "admin password is 129
        // bytes, over the 128 byte limit".
        return fmt::format("admin password is {} bytes, over the {} byte limit", value, admin_password_limit);
    case K::AdminTextArgumentTooLong:
        return fmt::format("admin text argument is {} bytes, over the {} byte limit", value, admin_text_argument_limit);
    case K::AdminTooManyArguments:
        // Counts arguments rather than bytes: nine of them are reported as 9 over the limit of 8.
        return fmt::format("admin command carries {} arguments, over the {} limit", value, admin_arguments_limit);
    case K::AdminTooManyCommands:
        return fmt::format("admin catalogue carries {} commands, over the {} limit", value, admin_commands_limit);
    // The number is how many bytes were left over after the payload, not the length of the whole
    // message.
    case K::TrailingBytes: return fmt::format("message has {} trailing bytes", value);
    }
    // Every enumerator returns from the switch, so this line is reached only by a kind holding a
    // number outside the enumeration. It also gives the function a return value on that path.
    return "unknown decode error";
}

}  // namespace
}  // namespace vyr::protocol

// The helpers sit in an unnamed namespace inside vyr::protocol, which is why the qualified names
// below still find them from out here, though only within this source.
fmt::format_context::iterator fmt::formatter<vyr::protocol::ProtocolDecodeError>::format(
    const vyr::protocol::ProtocolDecodeError& e, format_context& ctx) const {
    // debug() comes from the ErrorFormatSpec base and tells "{:?}" from "{}". For kind
    // UnsupportedMessageKind with value 9, the first gives UnsupportedMessageKind(9), the second
    // "unsupported message kind 9".
    const std::string text = debug() ? vyr::protocol::debug_form(e) : vyr::protocol::display_text(e);
    // The finished text is passed as an argument, not as the format string, so braces in it would
    // be printed and not interpreted.
    return fmt::format_to(ctx.out(), "{}", text);
}
