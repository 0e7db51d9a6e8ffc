// The quest family: each game's quest progress, shown to its party, and the
// global variables every game keeps in agreement.
#pragma once

#include "session/command_family.hpp"
#include "session/session.hpp"

namespace vyr::server {

struct QuestCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportQuestProgress, M::ReportGlobalVariable>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportQuestProgress& m) {
        return session.report_quest_progress(actor, m.progress);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportGlobalVariable& m) {
        return session.report_global_variable(actor, m.value);
    }
};

}  // namespace vyr::server
