// The one error type of every decoder of reliable messages, datagrams and
// durable records.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"

namespace vyr::protocol {

enum class DecodeErrorKind : std::uint8_t {
    MessageTooShort,
    BadMagic,
    UnsupportedVersion,
    UnsupportedMessageKind,
    UnsupportedCellKind,
    UnsupportedReferenceIdentityKind,
    UnsupportedEventDomain,
    UnsupportedAuthorityReason,
    UnsupportedReferenceRemovalReason,
    UnsupportedWorldMutationKind,
    UnsupportedWorldMutationAxis,
    UnsupportedContainerIdentityKind,
    UnsupportedContainerTransferDirection,
    UnsupportedContainerTransactionStatus,
    UnsupportedContainerSeedStatus,
    UnsupportedActorRosterChangeKind,
    UnsupportedActorCombatTargetKind,
    ActorCombatGroupTargetsTooLong,
    UnsupportedPingAnchorKind,
    UnsupportedDamageSourceKind,
    UnsupportedEnvironmentScopeKind,
    UnsupportedLocomotionState,
    UnsupportedPlayerAttention,
    UnsupportedVisibilityScope,
    UnsupportedQuestProgressStatus,
    UnsupportedQuestRejectReason,
    UnsupportedGlobalVariableRejectReason,
    InvalidServerRefId,
    InvalidPlayerId,
    StringTooLong,
    InvalidUtf8,
    EmptyPluginName,
    UnsupportedRequestKind,
    UnsupportedResponseKind,
    UnsupportedOptionTag,
    UnsupportedChatChannel,
    UnsupportedChatRejectReason,
    UnsupportedAdminGrant,
    UnsupportedAdminAuthOutcome,
    UnsupportedAdminArgKind,
    UnsupportedAdminCommandStatus,
    AdminPasswordTooLong,
    AdminTextArgumentTooLong,
    AdminTooManyArguments,
    AdminTooManyCommands,
    TrailingBytes,
};

inline constexpr std::size_t actor_combat_group_targets_limit = 64;
inline constexpr std::size_t admin_password_limit = 128;
inline constexpr std::size_t admin_text_argument_limit = 256;
inline constexpr std::size_t admin_arguments_limit = 8;
inline constexpr std::size_t admin_commands_limit = 256;

// A decode failure: the variant plus what it carries. It is shown through its
// fmt formatter: "{}" gives the display text ("unsupported message kind 9"),
// "{:?}" the variant with what it carries (`UnsupportedMessageKind(9)`). `value` holds the
// carried number (byte, u16, u64, count or length); `magic` the four bytes of
// a BadMagic.
struct ProtocolDecodeError {
    DecodeErrorKind kind = DecodeErrorKind::MessageTooShort;
    std::uint64_t value = 0;
    std::array<std::uint8_t, 4> magic{};

    static ProtocolDecodeError make(DecodeErrorKind k, std::uint64_t v = 0) { return {k, v, {}}; }
    static ProtocolDecodeError bad_magic(std::array<std::uint8_t, 4> bytes) {
        return {DecodeErrorKind::BadMagic, 0, bytes};
    }

    friend bool operator==(const ProtocolDecodeError&, const ProtocolDecodeError&) = default;
};

template <class T>
using DecodeResult = vyr::expected<T, ProtocolDecodeError>;

}  // namespace vyr::protocol

template <>
struct fmt::formatter<vyr::protocol::ProtocolDecodeError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::protocol::ProtocolDecodeError& e, format_context& ctx) const;
};
