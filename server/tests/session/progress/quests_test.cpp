// Quest progress and global variables: the stores' rules, and the session
// operations that fan reports out to the party or to everyone.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::GlobalVariableRejectReason;
using protocol::QuestProgress;
using protocol::QuestProgressStatus;
using protocol::QuestRejectReason;

// Builds a report that the tests vary in one or two respects. The plugin is fixed, so two reports
// concern the same quest exactly when their form numbers match. The objective is left at its
// default, which lets a caller set it to make a report differ from the stored one.
QuestProgress progress(std::uint32_t quest_form, std::uint16_t stage, std::uint32_t local_sequence,
                       std::string editor_id = "MQ01", std::uint8_t type = 1) {
    QuestProgress p;
    p.quest = SyncFormId{"Base.esm", quest_form};
    p.editor_id = std::move(editor_id);
    p.name = "Quest";
    p.stage = stage;
    p.status = QuestProgressStatus::StageUpdate;
    p.quest_type = type;
    p.local_sequence = local_sequence;
    return p;
}

// The plugin is fixed here too, so the form number alone decides which global is meant. The
// default name "ModCounter" is the one the allow lists in these tests are built around.
protocol::GlobalVariableValue global(std::uint32_t form, float value, std::uint32_t local_sequence,
                                     std::string editor_id = "ModCounter") {
    return protocol::GlobalVariableValue{SyncFormId{"Base.esm", form}, std::move(editor_id), value, local_sequence};
}

// With `enabled` false the policy still carries its denied list, so a test can tell a refusal for
// being switched off from one for a denied name, and can show that loading still filters.
QuestSyncPolicy quests_all_but(std::vector<std::string> denied, bool enabled = true) {
    return QuestSyncPolicy(QuestPolicyLists{.enabled = enabled,
                                            .mode = QuestPolicyMode::AllButDenied,
                                            .allowed_types = {},
                                            .allowed_quests = {},
                                            .denied_quests = std::move(denied)});
}

// Only the named globals pass. Names that the store reserves can be listed here too, which lets a
// test show that the allow list does not open them.
GlobalSyncPolicy globals_allowing(std::vector<std::string> allowed, bool enabled = true) {
    return GlobalSyncPolicy(GlobalPolicyLists{.enabled = enabled,
                                              .mode = GlobalPolicyMode::AllowList,
                                              .allowed_globals = std::move(allowed),
                                              .denied_globals = {}});
}

// Every name passes unless it is denied, so a refusal under an empty list must come from some rule
// other than the lists.
GlobalSyncPolicy globals_all_but(std::vector<std::string> denied) {
    return GlobalSyncPolicy(GlobalPolicyLists{.enabled = true,
                                              .mode = GlobalPolicyMode::AllButDenied,
                                              .allowed_globals = {},
                                              .denied_globals = std::move(denied)});
}

// Gives nullopt for an accepted report, so ASSERT_FALSE on the result reads as "was accepted": the
// optional is tested, not the value of the reason. Only the reason survives; a test that cares
// which bound was hit has to compare the whole QuestRefusal.
std::optional<QuestRejectReason> quest_refusal(const std::variant<protocol::QuestRecord, QuestRefusal>& r) {
    if (const auto* refused = std::get_if<QuestRefusal>(&r)) return refused->reason;
    return std::nullopt;
}

// The counterpart of quest_refusal for globals: nullopt means stored, and the refusal's other
// fields, such as table_full, are dropped.
std::optional<GlobalVariableRejectReason> global_refusal(
    const std::variant<protocol::GlobalVariableRecord, GlobalRefusal>& r) {
    if (const auto* refused = std::get_if<GlobalRefusal>(&r)) return refused->reason;
    return std::nullopt;
}

// ---- The quest store --------------------------------------------------------------

TEST(QuestStore, ReportsAreCheckedInOrderAndRefusalsChangeNothing) {
    // Several cases break more than one rule at once, and the expected reason shows which check
    // runs first. For instance, the disabled case also has a denied name and a sequence of 1,
    // below 5, yet must answer SyncDisabled.
    struct Case {
        const char* name;
        QuestSyncPolicy policy;
        QuestProgress report;
        std::optional<QuestRejectReason> refusal;
    };
    // Every case starts from quest 0x10 at stage 10 with local sequence 5.
    QuestProgress new_status = progress(0x10, 10, 5);
    // Stage and local sequence equal those of the stored report, so the status alone must make
    // this a change and not a duplicate.
    new_status.status = QuestProgressStatus::Stopped;
    QuestProgress new_objective = progress(0x10, 10, 5);
    new_objective.objective = "Find the vault";
    // Sequence 6 is past the stored 5, so the stale check lets it through. Stage, status and
    // objective are unchanged, which leaves only the labels to differ, and those do not count as
    // progress.
    QuestProgress only_labels = progress(0x10, 10, 6, "OtherName", 9);
    only_labels.name = "Renamed";
    const std::vector<Case> cases = {
        {"disabled comes first", quests_all_but({"MQ01"}, false), progress(0x10, 20, 1),
         QuestRejectReason::SyncDisabled},
        {"denied name", quests_all_but({"mq01"}), progress(0x10, 20, 6), QuestRejectReason::PolicyDenied},
        {"stale before duplicate", quests_all_but({}), progress(0x10, 10, 4), QuestRejectReason::StaleSequence},
        {"stale for another quest", quests_all_but({}), progress(0x11, 1, 4), QuestRejectReason::StaleSequence},
        {"same stage, status and objective", quests_all_but({}), progress(0x10, 10, 5), QuestRejectReason::Duplicate},
        {"only name, editor id and type differ", quests_all_but({}), only_labels, QuestRejectReason::Duplicate},
        {"new status", quests_all_but({}), new_status, std::nullopt},
        {"new objective", quests_all_but({}), new_objective, std::nullopt},
        {"equal local sequence passes", quests_all_but({}), progress(0x10, 20, 5), std::nullopt},
    };
    // Each case builds its own store, so an accepted report in one case cannot alter the starting
    // point of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first report goes in under a policy that denies nothing, because the case's own
        // policy might refuse it. The case's policy is applied afterwards, by rebuilding from the
        // durable records.
        QuestStateStore store = QuestStateStore::from_durable_records(quests_all_but({}), {});
        ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(0x10, 10, 5))));
        store = QuestStateStore::from_durable_records(c.policy, store.durable_records());
        // Rebuilding forgot the local sequence; restore it with an accepted report elsewhere.
        if (c.policy.enabled() && c.policy.allows(progress(0x99, 1, 5))) {
            // Quest 0x99 uses the default name "MQ01", so the two cases whose policy refuses that
            // name skip this step; they are refused whatever the sequence. In the others, the
            // player's last local sequence becomes 5 again: a report numbered 4 is stale, even for
            // quest 0x11, and one numbered 5 passes.
            ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(0x99, 1, 5))));
        }
        // Taken after the 0x99 report, so that the comparison below covers the case's own report
        // and nothing else.
        const auto before = store.durable_records();
        EXPECT_EQ(quest_refusal(store.report(PlayerId{1}, c.report)), c.refusal);
        if (c.refusal) {
            EXPECT_EQ(store.durable_records(), before);
        }
    }
}

// The history holds stages, not reports: a report that changes only the status is stored and
// numbered but adds no entry.
TEST(QuestStore, StageHistoryGrowsOnStageChangesAndKeepsTheLatest256) {
    QuestStateStore store = QuestStateStore::from_durable_records(quests_all_but({}), {});
    for (std::uint16_t stage = 1; stage <= 300; ++stage) {
        // The stage doubles as the local sequence, so the sequence rises with every report and
        // none is stale.
        ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(0x10, stage, stage))));
    }
    QuestProgress same_stage = progress(0x10, 300, 301);
    same_stage.status = QuestProgressStatus::Stopped;  // stored, but the stage did not move
    ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, same_stage)));
    const auto records = store.durable_records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].stage_history.size(), 256u);
    // 300 stages less the 256 kept drops the oldest 44, stages 1 to 44, so the history begins at
    // 45. Had the status report added an entry, it would begin at 46.
    EXPECT_EQ(records[0].stage_history.front(), 45);
    EXPECT_EQ(records[0].stage_history.back(), 300);
    // The server sequence counts accepted reports: 300 stage changes and the one status change
    // make 301, and the next report would get 302.
    EXPECT_EQ(records[0].record.server_sequence, 301u);
    EXPECT_EQ(store.next_sequence(), 302u);
}

// The saved sequences are 7, 40 and 9. With 40 dropped by policy, the highest one kept is 9, so
// numbering resumes at 10.
TEST(QuestStore, LoadingFiltersByPolicyNotEnabledAndCutsLongHistories) {
    std::vector<QuestDurableRecord> saved = {
        {{PlayerId{1}, progress(0x10, 10, 1, "Kept"), 7}, std::vector<std::uint16_t>(300, 3)},
        {{PlayerId{1}, progress(0x11, 10, 1, "Dropped"), 40}, {10}},
        {{PlayerId{2}, progress(0x10, 10, 1, "Kept"), 9}, {10}},
    };
    // The policy is both disabled and denying "dropped" in lower case. Being disabled does not
    // empty the store, while the denied list still applies and matches the saved "Dropped"
    // regardless of case.
    const auto store = QuestStateStore::from_durable_records(quests_all_but({"dropped"}, false), saved);
    const auto records = store.durable_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].stage_history.size(), 256u);
    EXPECT_EQ(records[1].record.player_id, PlayerId{2});
    // The dropped record's sequence does not count.
    EXPECT_EQ(store.next_sequence(), 10u);
    // Disabled: records are still given out, reports are refused.
    EXPECT_EQ(store.records_for(ids({1, 2, 3})).size(), 2u);
}

TEST(QuestStore, APlayersTableIsBounded) {
    QuestStateStore store = QuestStateStore::from_durable_records(quests_all_but({}), {});
    // Every report uses local sequence 1, which works because a sequence equal to the last one is
    // accepted; only a lower one is stale.
    for (std::uint32_t q = 0; q < QuestStateStore::max_quests_per_player; ++q) {
        ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(q, 1, 1))));
    }
    // The form number lies outside the range the loop filled, so this report needs a new entry and
    // cannot pass as an update of a held quest.
    const auto full = store.report(PlayerId{1}, progress(0xFFFFF, 1, 1));
    ASSERT_TRUE(std::holds_alternative<QuestRefusal>(full));
    // A full table answers with the same reason as a denied name, so the whole refusal is compared
    // and not just its reason.
    EXPECT_EQ(std::get<QuestRefusal>(full), (QuestRefusal{QuestRejectReason::PolicyDenied, true}));
    // Quests already held still move, and other players have their own tables.
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(0, 2, 1))));
    // The same quest that player 1 was refused is accepted for player 2, so the limit belongs to
    // the player and not to the quest.
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{2}, progress(0xFFFFF, 1, 1))));
}

TEST(QuestStore, TheServerAndEachAddressBlockHoldTheirShare) {
    QuestStateStore store = QuestStateStore::from_durable_records(quests_all_but({}), {});
    const AddressBlock home = address_block("203.0.113.7");
    const AddressBlock away = address_block("198.51.100.1");
    // Keeps the whole refusal, unlike quest_refusal, since the reason is PolicyDenied for both
    // bounds and only the last field says whether the address block or the server was full.
    const auto refusal_of = [](const auto& result) {
        return std::holds_alternative<QuestRefusal>(result) ? std::optional{std::get<QuestRefusal>(result)}
                                                            : std::nullopt;
    };
    // Four players' shares from one block, then any key from it is refused.
    std::uint64_t player = 1;
    // The counter is declared outside the loop because its final value, the first player past the
    // block's share, is the next reporter.
    for (; player <= players_per_address_block; ++player) {
        for (std::uint32_t q = 0; q < QuestStateStore::max_quests_per_player; ++q)
            ASSERT_FALSE(quest_refusal(store.report(PlayerId{player}, progress(q, 1, 1), home)));
    }
    const QuestRefusal block_full{QuestRejectReason::PolicyDenied, true, false, QuestBound::AddressBlock};
    // This player holds nothing yet, so its own table has room and only the block's bound can
    // refuse it.
    EXPECT_EQ(refusal_of(store.report(PlayerId{player}, progress(0, 1, 1), home)), block_full);
    // Its quests still move; another block still creates.
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(0, 2, 2), home)));
    // The player just refused from one block is accepted from another: what counts is the address
    // the report comes from.
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{player}, progress(0, 1, 1), away)));

    // The server's bound holds whatever the blocks (here: none known).
    for (++player; store.size() < QuestStateStore::max_quests; ++player) {
        for (std::uint32_t q = 0;
             q < QuestStateStore::max_quests_per_player && store.size() < QuestStateStore::max_quests; ++q)
            ASSERT_FALSE(quest_refusal(store.report(PlayerId{player}, progress(q, 1, 1))));
    }
    const QuestRefusal server_full{QuestRejectReason::PolicyDenied, true, false, QuestBound::Server};
    // This report carries no address block and is refused although one known block holds four
    // shares. A newcomer that does have an address is treated differently; the next test shows it
    // being given room.
    EXPECT_EQ(refusal_of(store.report(PlayerId{player + 1}, progress(0, 1, 1))), server_full);
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(0, 3, 3), home)));
    // The update just accepted replaced a held quest and created none, so the count stays at the
    // bound.
    EXPECT_EQ(store.size(), QuestStateStore::max_quests);

    // A restart keeps every saved quest, and the bound still refuses.
    QuestStateStore restored = QuestStateStore::from_durable_records(quests_all_but({}), store.durable_records());
    EXPECT_EQ(restored.size(), QuestStateStore::max_quests);
    // The count is rebuilt along with the records, so a player with nothing stored is still
    // refused after loading.
    EXPECT_EQ(refusal_of(restored.report(PlayerId{player + 1}, progress(0, 1, 1))), server_full);
}

// A client spreading its quests one per /64 over one /48 holds no more than
// the /48's share, four players' (8,192), as one household's /64 would. Eight
// such /48s fill the table beside a household's /64 holding two: a newcomer,
// the last flood and the household all take room from the heaviest.
TEST(QuestStore, AFloodOverTheSlash64sOfOneSlash48HoldsOneNetworksShare) {
    QuestStateStore store = QuestStateStore::from_durable_records(quests_all_but({}), {});
    const AddressBlock household = address_block("2001:db8:aaaa:1::7");
    const std::vector<PlayerId> household_player{PlayerId{1}};
    // The household's two quests go in first, which makes them the oldest in the table. If room
    // were made by age alone, they would be the first to go.
    ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(1, 1, 1), household)));
    ASSERT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(2, 1, 2), household)));
    const auto flood = [](std::uint64_t net, std::uint64_t n) {
        // `n` fills the low 16 bits and picks a /64 inside one /48, while `net` sits just above
        // them and picks the /48. `n` must therefore stay below 65,536 or it would spill into the
        // next network; the largest used is 60,000.
        return AddressBlock{0x2001'0DB8'BB00'0000u + (net << 16) + n, 6};
    };
    constexpr std::uint64_t network_share = QuestStateStore::max_quests_per_player * players_per_address_block;
    std::uint64_t player = 2;
    std::uint64_t held = 0;
    // Each report comes from a new player and a new /64 holding one quest, so neither a player's
    // nor a /64's share can fill up. The hundred attempts beyond the share can only be stopped by
    // counting the whole /48.
    for (std::uint64_t n = 0; n < network_share + 100; ++n) {
        if (!quest_refusal(store.report(PlayerId{player++}, progress(1, 1, 1), flood(0, n)))) ++held;
    }
    EXPECT_EQ(held, network_share);
    // Network 0 is already at its share, so filling goes on from network 1, each taking at most
    // one share until the table is full.
    for (std::uint64_t net = 1; store.size() < QuestStateStore::max_quests; ++net) {
        for (std::uint64_t n = 0; n < network_share && store.size() < QuestStateStore::max_quests; ++n) {
            ASSERT_FALSE(quest_refusal(store.report(PlayerId{player++}, progress(1, 1, 1), flood(net, n))));
        }
    }
    // The table is full, yet a network holding nothing is accepted. The size checked at the end
    // shows that its quest took the place of another.
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{player++}, progress(1, 1, 1), address_block("192.0.2.1"))));
    // The earlier loops kept `n` below the network share, so this is a /64 not used before in the
    // last flooding network.
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{player++}, progress(1, 1, 1), flood(7, 60'000))));
    // Checked before the household reports again: making room for the two newcomers has cost it
    // neither of its quests.
    EXPECT_EQ(store.records_for(household_player).size(), 2u);
    EXPECT_FALSE(quest_refusal(store.report(PlayerId{1}, progress(3, 1, 3), household)));
    EXPECT_EQ(store.records_for(household_player).size(), 3u);
    // Three quests were accepted after the table filled up, so three others must have gone for the
    // size to stay at the bound.
    EXPECT_EQ(store.size(), QuestStateStore::max_quests);
}

// ---- The global store --------------------------------------------------------------

TEST(GlobalStore, ReportsAreCheckedInOrderAndRefusalsChangeNothing) {
    // The reporter is part of the case because local sequences are kept per player while a global
    // has one value for the whole server. Player 2 may thus send sequence 1 after player 1 sent 5,
    // and still gets Duplicate for the bits player 1 stored.
    struct Case {
        const char* name;
        GlobalSyncPolicy policy;
        std::uint64_t reporter;
        protocol::GlobalVariableValue report;
        std::optional<GlobalVariableRejectReason> refusal;
    };
    // NaN and infinity must be refused as values. The duplicate check goes by bits, not by ==: 0.0
    // and -0.0 compare equal as floats, yet storing one over the other counts as a change.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Every case starts from 0x20 "ModCounter" = -0.0, stored by player 1 at local sequence 5.
    const std::vector<Case> cases = {
        {"disabled before reserved", globals_allowing({"GameHour"}, false), 1, global(0x21, 1, 6, "GameHour"),
         GlobalVariableRejectReason::SyncDisabled},
        {"reserved though allowed", globals_allowing({"ModCounter", "GameHour"}), 1, global(0x21, 1, 6, "GameHour"),
         GlobalVariableRejectReason::Reserved},
        {"reserved though denied", globals_all_but({"gamehour"}), 1, global(0x21, 1, 6, "GAMEHOUR"),
         GlobalVariableRejectReason::Reserved},
        {"reserved under all but denied", globals_all_but({}), 1, global(0x21, 1, 6, "timescale"),
         GlobalVariableRejectReason::Reserved},
        {"not allowed", globals_allowing({"ModCounter"}), 1, global(0x21, 1, 6, "Other"),
         GlobalVariableRejectReason::PolicyDenied},
        {"NaN", globals_all_but({}), 1, global(0x21, nan, 6), GlobalVariableRejectReason::NotFinite},
        {"infinity", globals_all_but({}), 1, global(0x21, -inf, 6), GlobalVariableRejectReason::NotFinite},
        {"stale for another global", globals_all_but({}), 1, global(0x21, 1, 4),
         GlobalVariableRejectReason::StaleSequence},
        {"same bits from another player", globals_all_but({}), 2, global(0x20, -0.0f, 1),
         GlobalVariableRejectReason::Duplicate},
        {"same bits under another editor id", globals_all_but({}), 1, global(0x20, -0.0f, 6, "Renamed"),
         GlobalVariableRejectReason::Duplicate},
        {"0.0 over -0.0 is a change", globals_all_but({}), 2, global(0x20, 0.0f, 1), std::nullopt},
        {"GameHour2 is not reserved", globals_all_but({}), 1, global(0x21, 1, 6, "GameHour2"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalVariableStore store = GlobalVariableStore::from_records(globals_all_but({}), {});
        ASSERT_FALSE(global_refusal(store.report(PlayerId{1}, global(0x20, -0.0f, 5))));
        const auto saved = store.records();
        // Rebuilding applies the case's policy to the saved record as well, so under a policy that
        // does not allow "ModCounter" the store starts the case empty.
        store = GlobalVariableStore::from_records(c.policy, saved);
        // The result is ignored on purpose, since a disabled policy refuses this report. Where it
        // is accepted, player 1's last local sequence is 5 again, which is what makes the report
        // numbered 4 stale.
        store.report(PlayerId{1}, global(0x30, 2.0f, 5));  // the local sequence again, where allowed
        const auto before = store.records();
        EXPECT_EQ(global_refusal(store.report(PlayerId{c.reporter}, c.report)), c.refusal);
        if (c.refusal) {
            EXPECT_EQ(store.records(), before);
        }
    }
}

// The infinite record has an allowed name, so only its value can get it dropped. The dropped
// records carry sequences 50 to 52, which must not push the numbering up: the kept record has 8,
// so the next is 9.
TEST(GlobalStore, LoadingDropsReservedRefusedAndNonFiniteRecords) {
    const std::vector<protocol::GlobalVariableRecord> saved = {
        {global(0x20, 1.0f, 1, "ModCounter"), PlayerId{1}, 3},
        {global(0x21, 1.0f, 1, "GameDay"), PlayerId{1}, 50},
        {global(0x22, std::numeric_limits<float>::infinity(), 1, "ModCounter"), PlayerId{1}, 51},
        {global(0x23, 1.0f, 1, "Unlisted"), PlayerId{1}, 52},
        {global(0x20, 4.0f, 1, "ModCounter"), PlayerId{2}, 8},  // replaces the first
    };
    // The allow list is in lower case and the policy is switched off; "ModCounter" must still
    // match and be loaded.
    const auto store = GlobalVariableStore::from_records(globals_allowing({"modcounter"}, false), saved);
    const auto records = store.records();
    ASSERT_EQ(records.size(), 1u);
    // Both "ModCounter" records name form 0x20 but come from different players. Globals are keyed
    // by the variable and not by the player, so just one can remain.
    EXPECT_EQ(records[0], saved[4]);
    EXPECT_EQ(store.next_sequence(), 9u);
}

// Unlike quests, globals share one table for the whole server, so a single player can fill it.
TEST(GlobalStore, TheServersTableIsBounded) {
    GlobalVariableStore store = GlobalVariableStore::from_records(globals_all_but({}), {});
    for (std::uint32_t g = 0; g < GlobalVariableStore::max_globals; ++g) {
        ASSERT_FALSE(global_refusal(store.report(PlayerId{1}, global(g, 1.0f, 1))));
    }
    const auto full = store.report(PlayerId{1}, global(0xFFFFF, 1.0f, 1));
    ASSERT_TRUE(std::holds_alternative<GlobalRefusal>(full));
    // The flag is checked and not the reason, because the flag is what says that the bound caused
    // this refusal.
    EXPECT_TRUE(std::get<GlobalRefusal>(full).table_full);
    // Global 7 is already held, so a new value for it needs no new entry and passes in a full
    // table.
    EXPECT_FALSE(global_refusal(store.report(PlayerId{1}, global(7, 2.0f, 1))));
    EXPECT_EQ(store.size(), GlobalVariableStore::max_globals);
}

// ---- The session operations -----------------------------------------------------------

class QuestSession : public SessionTest {
protected:
    // Both stores are replaced before anyone is admitted, so the tests start from known policies
    // and empty tables. Players 1 to 5 are connected but in no party; a test that needs a party
    // forms one itself.
    QuestSession() {
        session.quests = QuestStateStore::from_durable_records(quests_all_but({"Denied"}), {});
        session.global_variables = GlobalVariableStore::from_records(globals_allowing({"ModCounter"}), {});
        for (std::uint64_t id = 1; id <= 5; ++id) admit(id);
    }
};

TEST_F(QuestSession, QuestProgressGoesToThePartyButNotTheReporterUnderOneNumber) {
    form_party(session, {1, 2, 4});
    // Read before the report, as this is the number the update is expected to carry. Both
    // recipients get the same one, so the counter moves by one and not by two.
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    const std::size_t logged = session.event_log.size();
    const Messages out = ok(report_quest_progress(session, PlayerId{2}, {.progress = progress(0x10, 10, 1)}));
    const auto updates = messages_of<Ev::QuestProgressUpdated>(out);
    // Counting all messages, and not just the updates, shows that the reporter is sent nothing,
    // not even a confirmation.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(targets(updates), ids({1, 4}));
    for (const OutboundMessage* m : updates) {
        EXPECT_EQ(m->event()->sequence, sequence);
        EXPECT_EQ(m->event()->domain, protocol::EventDomain::global());
        const auto& record = event_as<Ev::QuestProgressUpdated>(*m)->record;
        EXPECT_EQ(record.player_id, PlayerId{2});
        EXPECT_EQ(record.progress, progress(0x10, 10, 1));
        // This is the quest store's own numbering, separate from the event's sequence checked
        // above.
        EXPECT_EQ(record.server_sequence, 1u);
    }
    EXPECT_EQ(session.event_log.next_global_sequence(), sequence + 1);
    EXPECT_EQ(session.event_log.size(), logged);  // numbered, not logged
}

// With no recipients there is no event, so no number is used up. A number taken here would leave a
// gap that no client could account for.
TEST_F(QuestSession, QuestProgressWithoutAPartyIsStoredAndSendsNothing) {
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    EXPECT_TRUE(ok(report_quest_progress(session, PlayerId{3}, {.progress = progress(0x10, 10, 1)})).empty());
    EXPECT_EQ(session.event_log.next_global_sequence(), sequence);
    EXPECT_EQ(quest_state_for(session, PlayerId{3}).size(), 1u);
}

TEST_F(QuestSession, RefusedQuestProgressIsToldToTheReporterAlone) {
    // The party is there so that a message to player 2 would be possible; without it, the single
    // message expected below would prove little.
    form_party(session, {1, 2});
    ok(report_quest_progress(session, PlayerId{1}, {.progress = progress(0x10, 10, 1)}));
    struct Case {
        QuestProgress report;
        QuestRejectReason reason;
    };
    // Each report breaks one rule against the accepted sequence 1: the first repeats it, the
    // second uses the denied name in capitals, and the third has sequence 0, which is lower.
    for (const Case& c : {Case{progress(0x10, 10, 1), QuestRejectReason::Duplicate},
                          Case{progress(0x11, 1, 2, "DENIED"), QuestRejectReason::PolicyDenied},
                          Case{progress(0x12, 1, 0), QuestRejectReason::StaleSequence}}) {
        const Messages out = ok(report_quest_progress(session, PlayerId{1}, {.progress = c.report}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].target, PlayerId{1});
        const auto* rejected = event_as<Ev::QuestProgressRejected>(out[0]);
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->quest, c.report.quest);
        EXPECT_EQ(rejected->reason, c.reason);
    }
}

TEST_F(QuestSession, AFullBlocksRefusalIsToldToTheReporter) {
    // Players 6 to 10 come from one address; the fifth is past its share.
    const AddressBlock home = address_block("203.0.113.7");
    for (std::uint64_t id = 6; id <= 10; ++id) {
        // The players are connected with an explicit identity because the share is counted by the
        // address given here.
        ASSERT_TRUE(connect_player(session, PlayerId{id}, PlayerIdentity{"p", "", home}).has_value());
    }
    for (std::uint64_t id = 6; id <= 9; ++id) {
        for (std::uint32_t q = 0; q < QuestStateStore::max_quests_per_player; ++q)
            ok(report_quest_progress(session, PlayerId{id}, {.progress = progress(q, 1, 1)}));
    }
    const Messages out = ok(report_quest_progress(session, PlayerId{10}, {.progress = progress(0, 1, 1)}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, PlayerId{10});
    const auto* rejected = event_as<Ev::QuestProgressRejected>(out[0]);
    ASSERT_NE(rejected, nullptr);
    // The reporter gets the same reason as for a quest the policy denies; this check does not tell
    // the two apart.
    EXPECT_EQ(rejected->reason, QuestRejectReason::PolicyDenied);
    // A player from elsewhere still stores its quests.
    EXPECT_TRUE(ok(report_quest_progress(session, PlayerId{1}, {.progress = progress(0, 1, 1)})).empty());
}

// Co-users of one /24: four keys behind one address fill the network's four
// shares. A player of another address there, holding nothing, still stores
// its quests, each in the place of the heavy address's heaviest key's
// oldest, with no event to anyone; a fifth key of the heavy address, whose
// keys each hold one share, is still refused.
TEST_F(QuestSession, ANetworksCoUsersDoNotLockOutAPlayersQuests) {
    const AddressBlock heavy = address_block("198.51.100.3");
    // Player 10 is connected along with the four that fill the share but reports nothing until the
    // end, when it serves as the fifth key.
    for (std::uint64_t id = 6; id <= 10; ++id)
        ASSERT_TRUE(connect_player(session, PlayerId{id}, PlayerIdentity{"p", "", heavy}).has_value());
    ASSERT_TRUE(
        connect_player(session, PlayerId{11}, PlayerIdentity{"p", "", address_block("198.51.100.2")}).has_value());
    for (std::uint64_t id = 6; id <= 9; ++id) {
        for (std::uint32_t q = 0; q < QuestStateStore::max_quests_per_player; ++q)
            ok(report_quest_progress(session, PlayerId{id}, {.progress = progress(q, 1, 1)}));
    }
    const std::vector<PlayerId> heavy_keys{PlayerId{6}, PlayerId{7}, PlayerId{8}, PlayerId{9}};
    // An empty result means two things here: the report was not refused, and the player whose
    // quest gave way was not told.
    for (std::uint32_t q = 0; q < 10; ++q)
        EXPECT_TRUE(ok(report_quest_progress(session, PlayerId{11}, {.progress = progress(q, 1, 1)})).empty());
    EXPECT_EQ(session.quests.records_for(std::vector<PlayerId>{PlayerId{11}}).size(), 10u);
    // Exactly ten are gone, one for each quest player 11 stored, so room is made one entry at a
    // time and not by clearing a player's table.
    EXPECT_EQ(session.quests.records_for(heavy_keys).size(), 4 * QuestStateStore::max_quests_per_player - 10);
    // Player 10 holds nothing either, but it shares the heavy address, so being new does not earn
    // it a place the way it did for player 11.
    const Messages fifth = ok(report_quest_progress(session, PlayerId{10}, {.progress = progress(0, 1, 1)}));
    ASSERT_EQ(fifth.size(), 1u);
    EXPECT_NE(event_as<Ev::QuestProgressRejected>(fifth[0]), nullptr);
}

TEST_F(QuestSession, QuestStateCoversThePartyInServerSequence) {
    form_party(session, {1, 2, 3});
    ok(report_quest_progress(session, PlayerId{2}, {.progress = progress(0x10, 10, 1)}));
    ok(report_quest_progress(session, PlayerId{4}, {.progress = progress(0x10, 10, 1)}));  // not in the party
    ok(report_quest_progress(session, PlayerId{1}, {.progress = progress(0x11, 10, 1)}));
    ok(report_quest_progress(session, PlayerId{3}, {.progress = progress(0x12, 10, 1)}));
    // Player 2 moves the same quest again, which replaces its record and gives it a new number.
    ok(report_quest_progress(session, PlayerId{2}, {.progress = progress(0x10, 20, 2)}));
    using Seen = std::pair<std::uint64_t, std::uint64_t>;  // (player, server sequence)
    std::vector<Seen> seen;
    for (const auto& r : quest_state_for(session, PlayerId{1})) seen.emplace_back(r.player_id.value, r.server_sequence);
    // The five reports were numbered 1 to 5 in order. Number 1 was replaced by 5, and 2 belongs to
    // player 4 outside the party, leaving 3, 4 and 5. Player 2 comes last although it reported
    // first, so the order follows the latest change and not the player.
    EXPECT_EQ(seen, (std::vector<Seen>{{1, 3}, {3, 4}, {2, 5}}));
    // A player in no party sees its own records only, connected or not.
    ASSERT_EQ(quest_state_for(session, PlayerId{4}).size(), 1u);
    ok(disconnect_player(session, PlayerId{4}));
    EXPECT_EQ(quest_state_for(session, PlayerId{4}).size(), 1u);
}

TEST_F(QuestSession, GlobalVariablesGoToEveryOtherConnectedPlayer) {
    // Player 4 leaves first, so the audience can be seen to be the connected players and not
    // everyone who was ever admitted.
    ok(disconnect_player(session, PlayerId{4}));
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    const Messages out = ok(report_global_variable(session, PlayerId{3}, {.value = global(0x20, 2.5f, 1)}));
    const auto updates = messages_of<Ev::GlobalVariableUpdated>(out);
    ASSERT_EQ(out.size(), 3u);
    // No party was formed, so these recipients show that globals go out without regard to parties,
    // unlike quest progress.
    EXPECT_EQ(targets(updates), ids({1, 2, 5}));
    for (const OutboundMessage* m : updates) {
        EXPECT_EQ(m->event()->sequence, sequence);
        EXPECT_EQ(event_as<Ev::GlobalVariableUpdated>(*m)->record,
                  (protocol::GlobalVariableRecord{global(0x20, 2.5f, 1), PlayerId{3}, 1}));
    }
    EXPECT_EQ(session.global_variables.records().size(), 1u);

    // "GameHour" is also missing from the fixture's allow list, so the Reserved answer shows that
    // this check comes before the policy's.
    const Messages refused =
        ok(report_global_variable(session, PlayerId{1}, {.value = global(0x21, 1.0f, 1, "GameHour")}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].target, PlayerId{1});
    const auto* rejected = event_as<Ev::GlobalVariableRejected>(refused[0]);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->global, (SyncFormId{"Base.esm", 0x21}));
    EXPECT_EQ(rejected->reason, GlobalVariableRejectReason::Reserved);
}

// Uses a bare session, because the fixture admits five players and this test needs one with nobody
// else to tell.
TEST(QuestSessionAlone, ALonePlayersGlobalIsStoredWithoutANumberAndStrangersAreRefused) {
    Session session;
    session.global_variables = GlobalVariableStore::from_records(globals_all_but({}), {});
    admit_player(session, PlayerId{1});
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    // The result is kept unwrapped so that success with no messages can be told from an error.
    const auto out = report_global_variable(session, PlayerId{1}, {.value = global(0x20, 2.5f, 1)});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(session.event_log.next_global_sequence(), sequence);
    EXPECT_EQ(session.global_variables.records().size(), 1u);

    const auto stranger = report_quest_progress(session, PlayerId{9}, {.progress = progress(0x10, 1, 1)});
    ASSERT_FALSE(stranger.has_value());
    // A player who is not connected gets an error from the call itself, not a rejection message as
    // for a refused report.
    EXPECT_EQ(stranger.error(), SessionError{session_errors::PlayerNotConnected{PlayerId{9}}});
    EXPECT_FALSE(report_global_variable(session, PlayerId{9}, {.value = global(0x21, 1.0f, 1)}).has_value());
}

}  // namespace
}  // namespace vyr::server::testing
