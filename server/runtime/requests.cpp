// Client requests answered on their stream: the state a client asks for, read
// from the session under the runtime lock, and the references it asks the
// server to create.
#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";

using R = protocol::ClientRequest;
using protocol::ServerResponse;

RequestAnswer not_served(std::string_view kind) {
    // Every request kind of this protocol version is answered above; this is
    // the answer to a kind a later version adds before this server knows it.
    return RequestAnswer{.response = ServerResponse{ServerResponse::Rejected{
                             protocol::RequestRejectStatus::Rejected,
                             fmt::format("{} requests are not served by this server", kind)}}};
}

protocol::RequestRejectStatus reject_status(const SessionError& error) {
    using protocol::RequestRejectStatus;
    if (std::holds_alternative<session_errors::PlayerNotConnected>(error)) return RequestRejectStatus::PlayerNotConnected;
    if (std::holds_alternative<session_errors::PlayerNotInCell>(error)) return RequestRejectStatus::PlayerNotInCell;
    if (std::holds_alternative<session_errors::UnknownCell>(error)) return RequestRejectStatus::UnknownCell;
    return RequestRejectStatus::Rejected;
}

ServerResponse created_response(const CreatedReference& answer) {
    return ServerResponse{ServerResponse::CreatedReference{
        answer.operation_id,
        answer.replayed ? protocol::ReferenceCreateOutcome::Replayed : protocol::ReferenceCreateOutcome::Created,
        answer.reference}};
}

RequestAnswer refused(std::string_view log_message, const SessionError& error) {
    return RequestAnswer{.response = rejected_response(error),
                         .refusal = RequestRefusal{log_message, fmt::format("{:?}", error)}};
}

// A container request a bound of the container store refused: answered with
// its status like any refusal, and logged by the front end.
std::optional<RequestRefusal> bound_refusal(std::optional<ContainerBound> bound) {
    if (!bound) return std::nullopt;
    return RequestRefusal{"container refused: a bound on what the server keeps of containers is reached",
                          std::string(to_string(*bound))};
}

}  // namespace

ServerResponse rejected_response(const SessionError& error) {
    return ServerResponse{ServerResponse::Rejected{reject_status(error), fmt::format("{:?}", error)}};
}

RequestAnswer SessionRuntime::answer_request(PlayerId requester, const protocol::ClientRequest& request) {
    if (request.is<R::ListPlayers>()) {
        auto players = session_.list_players();
        const std::size_t count = players.size();
        return RequestAnswer{.response = ServerResponse{ServerResponse::PlayerList{std::move(players)}},
                             .response_count = count};
    }
    if (const auto* asked = request.get_if<R::WorldMutationsForCell>()) {
        auto records = session_.world_mutations_for_cell(asked->cell);
        if (records.size() > protocol::max_list_elements) {
            // The answer counts its records with 16 bits; the newest past
            // that count are left out, and the operator should know.
            VYR_LOG_WARN(log_target, "world mutations for cell answer dropped records past its 16-bit count")
                .field("player_id", requester.value)
                .field("cell", protocol::to_string(asked->cell))
                .field("dropped", records.size() - protocol::max_list_elements);
            records.resize(protocol::max_list_elements);
        }
        const std::size_t count = records.size();
        return RequestAnswer{.response = ServerResponse{ServerResponse::WorldMutationsForCell{std::move(records)}},
                             .response_count = count};
    }
    if (const auto* asked = request.get_if<R::CreateWorldReference>()) {
        auto created = session_.create_world_reference(requester, asked->request);
        if (!created) return refused("rejected world reference create", created.error());
        // A replay changed nothing, so it has nothing to save.
        const bool save = !created->answer.replayed;
        return RequestAnswer{.response = created_response(created->answer),
                             .response_count = 1,
                             .outbound = std::move(created->outbound),
                             .save = save};
    }
    if (const auto* asked = request.get_if<R::CreateActorReference>()) {
        // Nothing durable: actor ids are not saved, and the counter is
        // rebuilt from the saved records at start-up.
        auto created = session_.create_actor_reference(requester, asked->request);
        if (!created) return refused("rejected actor reference create", created.error());
        return RequestAnswer{.response = created_response(*created), .response_count = 1};
    }
    if (const auto* asked = request.get_if<R::ContainerSnapshot>()) {
        protocol::ContainerSnapshot snapshot = container_snapshot_for(asked->container);
        const std::size_t count = snapshot.entries.size();
        return RequestAnswer{.response = ServerResponse{ServerResponse::ContainerSnapshot{std::move(snapshot)}},
                             .response_count = count};
    }
    if (const auto* asked = request.get_if<R::ContainerTransaction>()) {
        ContainerTransactionAnswer applied = apply_container_transaction_for_player(requester, asked->transaction);
        const std::size_t count = applied.result.snapshot.entries.size();
        // Only a committed transaction changed anything worth saving; a
        // remembered answer repeated is saved again, which writes nothing new.
        const bool save = applied.result.status == protocol::ContainerTransactionStatus::Committed;
        return RequestAnswer{.response = ServerResponse{ServerResponse::ContainerTransaction{std::move(applied.result)}},
                             .response_count = count,
                             .outbound = std::move(applied.outbound),
                             .save = save,
                             .refusal = bound_refusal(applied.refused_by)};
    }
    if (const auto* asked = request.get_if<R::SeedContainerSnapshot>()) {
        ContainerSeedAnswer seeded = seed_container_snapshot_if_absent(requester, asked->snapshot);
        const std::size_t count = seeded.result.snapshot.entries.size();
        const bool save = seeded.result.status == protocol::ContainerSeedStatus::Accepted;
        return RequestAnswer{.response = ServerResponse{ServerResponse::SeedContainerSnapshot{std::move(seeded.result)}},
                             .response_count = count,
                             .outbound = std::move(seeded.outbound),
                             .save = save,
                             .refusal = bound_refusal(seeded.refused_by)};
    }
    if (const auto* asked = request.get_if<R::ActorRosterSnapshot>()) {
        protocol::ActorRosterSnapshot roster = session_.actor_roster_for(asked->cell);
        const std::size_t count = roster.entries.size();
        return RequestAnswer{.response = ServerResponse{ServerResponse::ActorRosterSnapshot{std::move(roster)}},
                             .response_count = count};
    }
    if (const auto* asked = request.get_if<R::EnvironmentSnapshot>()) {
        // Only a snapshot the server holds is answered; for a scope nobody
        // has reported the client keeps its own weather and time instead of
        // taking a made-up default as if someone had reported it.
        std::optional<protocol::EnvironmentSnapshot> snapshot;
        if (const protocol::EnvironmentSnapshot* stored = session_.stored_environment_snapshot(asked->scope)) {
            snapshot = *stored;
        }
        const std::size_t count = snapshot ? 1 : 0;
        return RequestAnswer{.response = ServerResponse{ServerResponse::EnvironmentSnapshot{std::move(snapshot)}},
                             .response_count = count};
    }
    if (request.is<R::QuestState>()) {
        auto records = session_.quest_state_for(requester);
        const std::size_t count = records.size();
        return RequestAnswer{.response = ServerResponse{ServerResponse::QuestState{std::move(records)}},
                             .response_count = count};
    }
    if (request.is<R::GlobalVariableState>()) {
        auto records = session_.global_variable_state();
        const std::size_t count = records.size();
        return RequestAnswer{.response = ServerResponse{ServerResponse::GlobalVariableState{std::move(records)}},
                             .response_count = count};
    }
    return not_served(std::visit(
        [](const auto& kind) -> std::string_view { return std::decay_t<decltype(kind)>::type_name; }, request.value));
}

}  // namespace vyr::server
