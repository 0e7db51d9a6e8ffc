// Server responses: the one answer to a client request, written on the
// request's own stream with the request id it answers. The server only
// encodes responses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/container_values.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/primitives.hpp"
#include "protocol/roster_values.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {

// One connected player, as the player list shows it.
struct PlayerInfo {
    PlayerId player_id;
    std::string username;
    std::string avatar_url;
    std::optional<CellId> cell_id;  // none while the player is in no cell
    VYR_FIELDS(PlayerInfo, player_id, username, avatar_url, cell_id)
};

// Whether a creation request made a new reference, or repeated an operation
// id already served and gets the reference created then.
enum class ReferenceCreateOutcome : std::uint8_t { Created = 1, Replayed = 2 };

// Why a request was refused. The wire byte is the position plus 1.
enum class RequestRejectStatus : std::uint8_t {
    Unauthorized,
    PlayerNotConnected,
    PlayerNotInCell,
    UnknownCell,
    Rejected
};

std::string_view to_string(ReferenceCreateOutcome v);
std::string_view to_string(RequestRejectStatus v);

// `wire_kind` is the response kind byte.
struct ServerResponse {
    struct PlayerList {
        std::vector<PlayerInfo> players;
        VYR_MESSAGE(PlayerList, 1, players)
    };
    struct WorldMutationsForCell {
        std::vector<WorldMutationRecord> records;
        VYR_MESSAGE(WorldMutationsForCell, 2, records)
    };
    struct ContainerSnapshot {
        vyr::protocol::ContainerSnapshot snapshot;
        VYR_MESSAGE(ContainerSnapshot, 3, snapshot)
    };
    struct ContainerTransaction {
        ContainerTransactionResult result;
        VYR_MESSAGE(ContainerTransaction, 4, result)
    };
    struct SeedContainerSnapshot {
        ContainerSeedResult result;
        VYR_MESSAGE(SeedContainerSnapshot, 5, result)
    };
    // The answer to both creation requests.
    struct CreatedReference {
        std::uint64_t operation_id = 0;
        ReferenceCreateOutcome outcome = ReferenceCreateOutcome::Created;
        ReferenceIdentity reference;
        VYR_MESSAGE(CreatedReference, 6, operation_id, outcome, reference)
    };
    struct ActorRosterSnapshot {
        vyr::protocol::ActorRosterSnapshot snapshot;
        VYR_MESSAGE(ActorRosterSnapshot, 7, snapshot)
    };
    // A scope nobody has reported yet is answered with no snapshot: the
    // message then ends after the response kind.
    struct EnvironmentSnapshot {
        std::optional<vyr::protocol::EnvironmentSnapshot> snapshot;
        VYR_MESSAGE(EnvironmentSnapshot, 8, snapshot)
    };
    struct QuestState {
        std::vector<QuestRecord> records;
        VYR_MESSAGE(QuestState, 9, records)
    };
    struct GlobalVariableState {
        std::vector<GlobalVariableRecord> records;
        VYR_MESSAGE(GlobalVariableState, 10, records)
    };
    struct IdentityChallenge {
        std::array<std::uint8_t, 32> challenge{};
        VYR_MESSAGE(IdentityChallenge, 12, challenge)
    };
    struct Rejected {
        RequestRejectStatus status = RequestRejectStatus::Rejected;
        std::string message;
        VYR_MESSAGE(Rejected, 11, status, message)
    };

    VYR_PROTOCOL_VARIANT_OUTLINED(ServerResponse, PlayerList, WorldMutationsForCell, ContainerSnapshot,
                                  ContainerTransaction, SeedContainerSnapshot, CreatedReference, ActorRosterSnapshot,
                                  EnvironmentSnapshot, QuestState, GlobalVariableState, IdentityChallenge, Rejected)

    // The response kind byte.
    std::uint8_t kind() const;
};

inline constexpr std::uint8_t server_response_message_kind = 0x81;

// Appends the whole reliable server message (kind 0x81) answering
// `request_id` to `out`.
void encode_reliable_server_response_into(Bytes& out, std::uint64_t request_id, const ServerResponse& response);
Bytes encode_reliable_server_response(std::uint64_t request_id, const ServerResponse& response);

std::string to_debug_string(const ServerResponse& response);

}  // namespace vyr::protocol
