// Quests and global variables across a restart and a policy change, and the
// two requests that answer them.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "frontend/sync_policy_config.hpp"
#include "persistence/server_save_game.hpp"
#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::ServerResponse;

// Type and editor id are what the sync policy judges a quest by, and the sequence is its place in
// the store's numbering; the other values are fixed filler.
QuestDurableRecord quest_record(std::uint64_t player, std::uint32_t form, std::string editor_id, std::uint8_t type,
                                std::uint64_t sequence) {
    protocol::QuestProgress p;
    p.quest = SyncFormId{"Base.esm", form};
    p.editor_id = std::move(editor_id);
    p.stage = 10;
    p.quest_type = type;
    p.local_sequence = 1;
    return QuestDurableRecord{protocol::QuestRecord{PlayerId{player}, p, sequence}, {5, 10}};
}

// Each record is attributed to player 1, so a request by another player can show that ownership
// does not limit who sees it.
protocol::GlobalVariableRecord global_record(std::uint32_t form, std::string editor_id, std::uint64_t sequence) {
    return {{SyncFormId{"Base.esm", form}, std::move(editor_id), 3.0f, 1}, PlayerId{1}, sequence};
}

Config config_from(std::string_view toml) {
    auto config = Config::from_toml_str(toml);
    // A parse error fails the test but does not stop it, so the next line falls back to a default
    // Config instead of reading a value that is not there.
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
    return config ? *config : Config{};
}

// A save written by a server whose operator had allowed a mod quest of a
// miscellaneous type and a mod counter.
ServerSaveGame saved_world() {
    // Sequences run from 3 to 8 across both lists, so the tests can tell which records were kept
    // from the next number each store hands out.
    ServerSaveGame save;
    save.quests = {quest_record(1, 0x10, "MQ01", 1, 3), quest_record(1, 0x11, "ModQuest", 6, 4),
                   quest_record(2, 0x12, "MiscChore", 6, 5)};
    save.globals = {global_record(0x20, "ModCounter", 6), global_record(0x21, "GameHour", 7),
                    global_record(0x22, "OtherCounter", 8)};
    return save;
}

// The quest is listed in lower case while the save holds "ModQuest": names are matched without
// regard to case.
constexpr std::string_view operator_config = R"(
[quests]
extra_allowed_quests = ["modquest"]
[globals]
extra_allowed_globals = ["ModCounter", "GameHour"]
)";

// The save goes through its encoded bytes, as in a real restart. The configuration is applied
// while loading and again through the setters; setting an equal policy must cost no records, which
// the counts in the tests below confirm.
SessionRuntime restart(const ServerSaveGame& save, const Config& config) {
    const protocol::Bytes bytes = encode_server_save_game(save).value();
    auto runtime = SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(bytes).value(),
                                                                      effective_sync_policies(config));
    runtime.set_quest_sync_policy(effective_quest_sync_policy(config));
    runtime.set_global_sync_policy(effective_global_sync_policy(config));
    return runtime;
}

TEST(QuestRestore, ARestartKeepsTheRecordsOnlyTheConfigurationAllows) {
    const ServerSaveGame save = saved_world();
    auto runtime = restart(save, config_from(operator_config));
    const ServerSaveGame again = save_game(runtime.session());
    // The mod quest is allowed by name only, MQ01 by type; the chore is
    // neither. GameHour is reserved whatever the configuration lists.
    EXPECT_EQ(again.quests, (std::vector<QuestDurableRecord>{save.quests[0], save.quests[1]}));
    EXPECT_EQ(again.globals, (std::vector<protocol::GlobalVariableRecord>{save.globals[0]}));
    // One past the highest kept record: ModQuest has 4, and the dropped chore's 5 does not count.
    // For globals, ModCounter has 6, giving 7.
    EXPECT_EQ(runtime.session().quests.next_sequence(), 5u);
    EXPECT_EQ(runtime.session().global_variables.next_sequence(), 7u);

    // A second restart under the same configuration gives the same bytes.
    EXPECT_EQ(encode_server_save_game(restart(again, config_from(operator_config)).save_game_source()).value(),
              encode_server_save_game(again).value());

    // Without the operator's names, only the storyline quest remains.
    const ServerSaveGame plain = save_game(restart(save, Config{}).session());
    // MQ01 passes the default policy by its type 1; the mod quest and the mod counter needed their
    // names listed.
    EXPECT_EQ(plain.quests, (std::vector<QuestDurableRecord>{save.quests[0]}));
    EXPECT_TRUE(plain.globals.empty());
}

TEST(QuestRestore, ANarrowerPolicyDropsRecordsAndForgetsLocalSequences) {
    auto runtime = restart(saved_world(), config_from(operator_config));
    runtime.connect_player_with_identity(local_key(1), profile("a")).value();
    const PlayerId a{1};
    protocol::QuestProgress report = saved_world().quests[0].record.progress;
    // Another form id makes this a quest of its own, so it joins the two restored records instead
    // of updating one: three in all.
    report.quest.local_form_id = 0x30;
    report.local_sequence = 50;
    runtime.queue(client_command(a, protocol::ReliableClientMessage::ReportQuestProgress{report}));
    ASSERT_TRUE(runtime.tick().errors.empty());
    EXPECT_EQ(runtime.session().quests.durable_records().size(), 3u);

    QuestPolicyLists narrower;
    // A denied name wins over an allowed type, so both records named MQ01 go. ModQuest goes too,
    // since these lists no longer name it. With the store empty, numbering starts again at 1.
    narrower.denied_quests = {"MQ01"};
    runtime.set_quest_sync_policy(QuestSyncPolicy(narrower));
    EXPECT_TRUE(runtime.session().quests.durable_records().empty());
    EXPECT_EQ(runtime.session().quests.next_sequence(), 1u);

    runtime.set_quest_sync_policy(QuestSyncPolicy{});
    report.local_sequence = 1;  // lower than the 50 accepted before the change
    runtime.queue(client_command(a, protocol::ReliableClientMessage::ReportQuestProgress{report}));
    const TickResult accepted = runtime.tick();
    EXPECT_TRUE(accepted.errors.empty());
    EXPECT_TRUE(accepted.outbound.empty());  // no rejection, and nobody to tell
    // Only the new report is there: widening the policy again does not bring back the records
    // dropped before.
    EXPECT_EQ(runtime.session().quests.durable_records().size(), 1u);
}

TEST(QuestRestore, TheTwoStateRequestsAnswerTheStores) {
    auto runtime = restart(saved_world(), config_from(operator_config));
    // Player 1 owns the two kept quests; player 2's chore was dropped.
    runtime.connect_player_with_identity(local_key(1), profile("a")).value();
    runtime.connect_player_with_identity(local_key(2), profile("b")).value();

    const RequestAnswer quests =
        runtime.answer_request(PlayerId{1}, protocol::ClientRequest{protocol::ClientRequest::QuestState{}});
    // get_if gives null when the response is of another kind, so the pointer is asserted before
    // use.
    const auto* quest_state = quests.response.get_if<ServerResponse::QuestState>();
    ASSERT_NE(quest_state, nullptr);
    EXPECT_EQ(quests.response_count, 2u);
    EXPECT_EQ(quest_state->records.size(), 2u);
    // Nothing of its own to save: it waits only for the joins' write.
    EXPECT_EQ(quests.saved_in_take, std::optional<std::uint64_t>{1});
    const RequestAnswer other =
        runtime.answer_request(PlayerId{2}, protocol::ClientRequest{protocol::ClientRequest::QuestState{}});
    // Quest state is answered per player: player 2 still gets an answer, with a count of 0, and
    // not player 1's quests.
    EXPECT_EQ(other.response_count, 0u);

    // Player 2 asks, yet receives the counter recorded for player 1: globals are shared by the
    // whole world, unlike quests.
    const RequestAnswer globals =
        runtime.answer_request(PlayerId{2}, protocol::ClientRequest{protocol::ClientRequest::GlobalVariableState{}});
    const auto* global_state = globals.response.get_if<ServerResponse::GlobalVariableState>();
    ASSERT_NE(global_state, nullptr);
    EXPECT_EQ(global_state->records, (std::vector<protocol::GlobalVariableRecord>{saved_world().globals[0]}));
}

TEST(SyncPolicyConfig, TheConfigurationAddsItsNamesToTheBaselineAndNamesABadMode) {
    const Config config = config_from(R"(
[quests]
enabled = false
policy = " ALL_BUT_DENIED "
allowed_types = [1, 1, 7]
extra_allowed_quests = ["ModQuest"]
denied_quests = ["Noisy", "ModQuest"]
[globals]
policy = "allow_list"
extra_allowed_globals = ["ModCounter"]
denied_globals = ["Noisy"]
)");
    const QuestSyncPolicy quests = quest_sync_policy(config).value();
    EXPECT_FALSE(quests.enabled());
    // The mode is read without regard to case or surrounding blanks.
    EXPECT_EQ(quests.mode(), QuestPolicyMode::AllButDenied);
    // The repeated 1 collapses, as the types are kept as a set.
    EXPECT_EQ(quests.allowed_types(), (std::set<std::uint8_t>{1, 7}));
    EXPECT_TRUE(quests.allowed_quests().contains("modquest"));
    EXPECT_TRUE(quests.denied_quests().contains("NOISY"));
    const GlobalSyncPolicy globals = global_sync_policy(config).value();
    EXPECT_TRUE(globals.allows("MODCOUNTER"));
    EXPECT_FALSE(globals.allows("Noisy"));
    // An empty configuration gives the same policy as a default-built one.
    EXPECT_EQ(effective_sync_policies(Config{}).quests, QuestSyncPolicy{});

    // The strict functions report a bad mode, naming the key and quoting the value in lower case
    // ("Most" becomes "most"). The effective ones give the default policy instead.
    Config bad;
    bad.quests.policy = "Most";
    bad.globals.policy = "none";
    EXPECT_EQ(quest_sync_policy(bad).error(),
              "quests.policy: unknown quest policy \"most\", expected one of allow_list, all_but_denied");
    EXPECT_EQ(global_sync_policy(bad).error(),
              "globals.policy: unknown global policy \"none\", expected one of allow_list, all_but_denied");
    EXPECT_EQ(effective_quest_sync_policy(bad), QuestSyncPolicy{});
    EXPECT_EQ(effective_global_sync_policy(bad), GlobalSyncPolicy{});
}

}  // namespace
}  // namespace vyr::server::testing
