// The container family: a container's contents, its first seeding and the
// transactions that move items in and out, all asked as requests and
// answered on the stream.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct ContainerCommands {
    using R = protocol::ClientRequest;
    using serves = kinds<>;
    using answers = kinds<R::ContainerSnapshot, R::ContainerTransaction, R::SeedContainerSnapshot>;
    using durable_answers = kinds<R::ContainerTransaction, R::SeedContainerSnapshot>;

    static RequestAnswer answer(Session& session, PlayerId, const R::ContainerSnapshot& asked) {
        protocol::ContainerSnapshot snapshot = session.container_snapshot_for(asked.container);
        const std::size_t count = snapshot.entries.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::ContainerSnapshot{std::move(snapshot)}},
            .response_count = count};
    }
    static RequestAnswer answer(Session& session, PlayerId requester, const R::ContainerTransaction& asked) {
        ContainerTransactionAnswer applied =
            session.apply_container_transaction_for_player(requester, asked.transaction);
        const std::size_t count = applied.result.snapshot.entries.size();
        // Only a committed transaction changed anything worth saving; a
        // remembered answer repeated is saved again, which writes nothing new.
        const bool save = applied.result.status == protocol::ContainerTransactionStatus::Committed;
        return RequestAnswer{
            .response =
                protocol::ServerResponse{protocol::ServerResponse::ContainerTransaction{std::move(applied.result)}},
            .response_count = count,
            .outbound = std::move(applied.outbound),
            .save = save,
            .refusal = request_answers::bound_refusal(applied.refused_by)};
    }
    static RequestAnswer answer(Session& session, PlayerId requester, const R::SeedContainerSnapshot& asked) {
        ContainerSeedAnswer seeded = session.seed_container_snapshot_if_absent(requester, asked.snapshot);
        const std::size_t count = seeded.result.snapshot.entries.size();
        const bool save = seeded.result.status == protocol::ContainerSeedStatus::Accepted;
        return RequestAnswer{
            .response =
                protocol::ServerResponse{protocol::ServerResponse::SeedContainerSnapshot{std::move(seeded.result)}},
            .response_count = count,
            .outbound = std::move(seeded.outbound),
            .save = save,
            .refusal = request_answers::bound_refusal(seeded.refused_by)};
    }
};

}  // namespace vyr::server
