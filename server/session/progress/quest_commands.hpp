// The quest family: each game's quest progress, shown to its party, and the
// global variables every game keeps in agreement.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Stores the reporter's quest progress and shows it to the reporter's
// party; a refusal is told to the reporter alone.
SessionResult report_quest_progress(Session& session, PlayerId reporter,
                                    const protocol::ReliableClientMessage::ReportQuestProgress& m);

// Stores the value for the whole server and sends it to every other
// connected player; a refusal is told to the reporter alone.
SessionResult report_global_variable(Session& session, PlayerId reporter,
                                     const protocol::ReliableClientMessage::ReportGlobalVariable& m);

// The quest records of the player and its party, in ascending server
// sequence. The player need not be connected.
std::vector<protocol::QuestRecord> quest_state_for(const Session& session, PlayerId player);

RequestAnswer answer_quest_state(Session& session, PlayerId requester, const protocol::ClientRequest::QuestState&);
RequestAnswer answer_global_variable_state(Session& session, PlayerId requester,
                                           const protocol::ClientRequest::GlobalVariableState&);

struct QuestCommands {
    using M = protocol::ReliableClientMessage;
    using serves = handlers<&report_quest_progress, &report_global_variable>;
    using durable = saved<SaveAfter::SaveFile, M::ReportQuestProgress, M::ReportGlobalVariable>;
    using answers = handlers<&answer_quest_state, &answer_global_variable_state>;
};

}  // namespace vyr::server
