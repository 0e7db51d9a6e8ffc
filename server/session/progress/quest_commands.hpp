// The quest family: each game's quest progress, shown to its party, and the
// global variables every game keeps in agreement.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct QuestCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = kinds<M::ReportQuestProgress, M::ReportGlobalVariable>;
    using durable = saved<SaveAfter::SaveFile, M::ReportQuestProgress, M::ReportGlobalVariable>;
    using answers = kinds<R::QuestState, R::GlobalVariableState>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportQuestProgress& m) {
        return session.report_quest_progress(actor, m.progress);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportGlobalVariable& m) {
        return session.report_global_variable(actor, m.value);
    }

    static RequestAnswer answer(Session& session, PlayerId requester, const R::QuestState&) {
        auto records = session.quest_state_for(requester);
        const std::size_t count = records.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::QuestState{std::move(records)}},
            .response_count = count};
    }
    static RequestAnswer answer(Session& session, PlayerId, const R::GlobalVariableState&) {
        auto records = session.global_variable_state();
        const std::size_t count = records.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::GlobalVariableState{std::move(records)}},
            .response_count = count};
    }
};

}  // namespace vyr::server
