// The quest family: each game's quest progress, shown to its party, and the
// global variables every game keeps in agreement.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Stores the reporter's quest progress and shows it to the reporter's
// party; a refusal is told to the reporter alone.
SessionResult report_quest_progress(Session& session, PlayerId reporter, protocol::QuestProgress progress);

// Stores the value for the whole server and sends it to every other
// connected player; a refusal is told to the reporter alone.
SessionResult report_global_variable(Session& session, PlayerId reporter, protocol::GlobalVariableValue value);

// The quest records of the player and its party, in ascending server
// sequence. The player need not be connected.
std::vector<protocol::QuestRecord> quest_state_for(const Session& session, PlayerId player);

struct QuestCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = kinds<M::ReportQuestProgress, M::ReportGlobalVariable>;
    using durable = saved<SaveAfter::SaveFile, M::ReportQuestProgress, M::ReportGlobalVariable>;
    using answers = kinds<R::QuestState, R::GlobalVariableState>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportQuestProgress& m) {
        return report_quest_progress(session, actor, m.progress);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportGlobalVariable& m) {
        return report_global_variable(session, actor, m.value);
    }

    static RequestAnswer answer(Session& session, PlayerId requester, const R::QuestState&) {
        auto records = quest_state_for(session, requester);
        const std::size_t count = records.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::QuestState{std::move(records)}},
            .response_count = count};
    }
    static RequestAnswer answer(Session& session, PlayerId, const R::GlobalVariableState&) {
        auto records = session.global_variables.records();
        const std::size_t count = records.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::GlobalVariableState{std::move(records)}},
            .response_count = count};
    }
};

}  // namespace vyr::server
