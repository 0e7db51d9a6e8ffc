// Quest progress shown to the reporter's party, and global variables held in
// agreement between every player's game.
#include <algorithm>

#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/progress/quest_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

// Each bound has its own text and limit, so the log shows which of the three quotas stopped the
// report: the player's, the address block's or the server's.
void log_full_quest_table(PlayerId reporter, const protocol::SyncFormId& quest, QuestBound bound) {
    switch (bound) {
    case QuestBound::Player:
        slog::info(slog::top, "quest progress refused: the player's quest table is full",
                   slog::field("player_id", reporter), slog::field("quest", quest),
                   slog::field("limit", QuestStateStore::max_quests_per_player));
        return;
    case QuestBound::AddressBlock:
        slog::info(slog::top, "quest progress refused: the player's address block holds its share of quests",
                   slog::field("player_id", reporter), slog::field("quest", quest),
                   slog::field("limit", QuestStateStore::max_quests_per_address_block));
        return;
    case QuestBound::Server:
        slog::info(slog::top, "quest progress refused: the server's quest table is full",
                   slog::field("player_id", reporter), slog::field("quest", quest),
                   slog::field("limit", QuestStateStore::max_quests));
        return;
    }
}

}  // namespace

// Stores the report and then answers one of two audiences: a refusal goes back to the reporter
// alone, an accepted record goes to the reporter's party peers alone. An unconnected reporter is
// an error and reaches neither the store nor the log.
SessionResult report_quest_progress(Session& session, PlayerId reporter,
                                    const protocol::ReliableClientMessage::ReportQuestProgress& m) {
    const auto& progress = m.progress;
    if (!session.players.contains(reporter))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    const protocol::SyncFormId quest = progress.quest;
    const std::string editor_id = progress.editor_id;
    // The address block is passed along because the store also limits how many quests one block
    // may hold.
    auto stored = session.quests.report(reporter, progress, session.players.address_block_of(reporter));
    if (const auto* refusal = std::get_if<QuestRefusal>(&stored)) {
        // The two flags are tested before the reason, so a full table or a spent counter gets its
        // own log line instead of the general one.
        if (refusal->table_full) {
            log_full_quest_table(reporter, quest, refusal->bound);
        } else if (refusal->sequences_spent) {
            slog::info(slog::top, "quest progress refused: every server sequence has been handed out",
                       slog::field("player_id", reporter), slog::field("quest", quest));
        } else if (refusal->reason == protocol::QuestRejectReason::Duplicate) {
            // Logged at debug level, below the other refusals, since a repeated report changes
            // nothing.
            slog::debug(slog::top, "quest progress unchanged", slog::field("player_id", reporter),
                        slog::field("quest", quest));
        } else {
            slog::info(slog::top, "quest progress refused", slog::field("player_id", reporter),
                       slog::field("quest", quest), slog::field("editor_id", editor_id),
                       slog::field("reason", to_string(refusal->reason)));
        }
        // The reporter is told only the quest and the reason; which bound was hit stays in the
        // log.
        return outbox::number_global(session.event_log, reporter,
                                     Ev{Ev::QuestProgressRejected{quest, refusal->reason}});
    }
    protocol::QuestRecord& record = std::get<protocol::QuestRecord>(stored);
    // Logged before the record is moved into the event at the end.
    slog::info(slog::top, "recorded quest progress", slog::field("player_id", reporter), slog::field("quest", quest),
               slog::field("editor_id", editor_id), slog::field("stage", record.progress.stage),
               slog::field("sequence", record.server_sequence));
    const PlayerSet party_peers = session.party.peers_of(reporter);
    // The reporter's game already shows its own quest; with no party there is
    // nothing to number.
    if (party_peers.empty()) return Messages{};
    return outbox::number_global(session.event_log, party_peers, Ev{Ev::QuestProgressUpdated{std::move(record)}});
}

// Follows the same course as `report_quest_progress`, but an accepted value goes to every other
// connected player, whatever their party.
SessionResult report_global_variable(Session& session, PlayerId reporter,
                                     const protocol::ReliableClientMessage::ReportGlobalVariable& m) {
    const auto& value = m.value;
    if (!session.players.contains(reporter))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    const protocol::SyncFormId global = value.global;
    const std::string editor_id = value.editor_id;
    auto stored = session.global_variables.report(reporter, value);
    if (const auto* refusal = std::get_if<GlobalRefusal>(&stored)) {
        // A full table and a spent counter both carry the reason `PolicyDenied`, so the flags have
        // to be tested first; by the reason alone they would look like a refusal by the policy.
        if (refusal->table_full) {
            slog::info(slog::top, "global variable refused: the server's global table is full",
                       slog::field("player_id", reporter), slog::field("global", global),
                       slog::field("limit", GlobalVariableStore::max_globals));
        } else if (refusal->sequences_spent) {
            slog::info(slog::top, "global variable refused: every server sequence has been handed out",
                       slog::field("player_id", reporter), slog::field("global", global));
        } else if (refusal->reason == protocol::GlobalVariableRejectReason::Duplicate) {
            slog::debug(slog::top, "global variable unchanged", slog::field("player_id", reporter),
                        slog::field("global", global));
        } else {
            // Ordinary refusals are logged at debug level here, while the quest counterpart uses
            // info.
            slog::debug(slog::top, "global variable refused", slog::field("player_id", reporter),
                        slog::field("global", global), slog::field("editor_id", editor_id),
                        slog::field("reason", to_string(refusal->reason)));
        }
        return outbox::number_global(session.event_log, reporter,
                                     Ev{Ev::GlobalVariableRejected{global, refusal->reason}});
    }
    // A reference into `stored`, so the record can be moved into the event below without a copy.
    // The log line must therefore come before that move.
    protocol::GlobalVariableRecord& record = std::get<protocol::GlobalVariableRecord>(stored);
    slog::info(slog::top, "recorded global variable", slog::field("player_id", reporter), slog::field("global", global),
               slog::field("editor_id", editor_id), slog::field("value", record.value.value),
               slog::field("sequence", record.server_sequence));
    std::vector<PlayerId> audience;
    for (const auto& [id, state] : session.players) {
        // The reporter is left out because the value came from its own game.
        if (id != reporter) audience.push_back(id);
    }
    // With nobody else connected the value is stored all the same, but no event is numbered.
    if (audience.empty()) return Messages{};
    // Puts the recipients in ascending id order, so the order handed on does not depend on how
    // `players` is iterated.
    std::ranges::sort(audience);
    return outbox::number_global(session.event_log, audience, Ev{Ev::GlobalVariableUpdated{std::move(record)}});
}

// Collects the quest records of the player and the whole party. `members_of` is empty for a player
// without a party, so the player is inserted explicitly; for a party member the insert changes
// nothing.
std::vector<protocol::QuestRecord> quest_state_for(const Session& session, PlayerId player) {
    PlayerSet members = session.party.members_of(player);
    members.insert(player);
    const std::vector<PlayerId> listed(members.begin(), members.end());
    return session.quests.records_for(listed);
}

RequestAnswer answer_quest_state(Session& session, PlayerId requester, const protocol::ClientRequest::QuestState&) {
    auto records = quest_state_for(session, requester);
    // The count is taken before the records are moved into the response; afterwards the vector
    // could no longer be relied on for its size.
    const std::size_t count = records.size();
    return RequestAnswer{.response = protocol::ServerResponse{protocol::ServerResponse::QuestState{std::move(records)}},
                         .response_count = count};
}

// The requester is not used: global values are shared by the whole server, so everyone gets the
// same list, in ascending server sequence.
RequestAnswer answer_global_variable_state(Session& session, PlayerId,
                                           const protocol::ClientRequest::GlobalVariableState&) {
    auto records = session.global_variables.records();
    // Read before the move below, as in `answer_quest_state`.
    const std::size_t count = records.size();
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::GlobalVariableState{std::move(records)}},
        .response_count = count};
}

}  // namespace vyr::server
