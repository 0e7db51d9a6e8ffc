// Shared helpers of the session tests: a session on a fake clock, players
// admitted without the identity handshake, and readers for outbound messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/sync_policy.hpp"
#include "session/operations.hpp"

namespace vyr::server::testing {

using protocol::CellId;
using protocol::FormId;
using protocol::PlayerId;
using protocol::SyncCellId;
using protocol::SyncFormId;
using protocol::Vec3;
using Ev = protocol::ServerEvent;

inline constexpr FormId worldspace{0x3C};

inline CellId exterior(std::int16_t x, std::int16_t y) { return CellId::exterior(worldspace, x, y); }
inline CellId interior(std::uint32_t form) { return CellId::interior(FormId{form}); }
inline SyncCellId sync_exterior(std::int16_t x, std::int16_t y) {
    return SyncCellId::exterior(SyncFormId{"Base.esm", worldspace.value}, x, y);
}
inline SyncCellId sync_interior(std::uint32_t form) { return SyncCellId::interior(SyncFormId{"Base.esm", form}); }

// A quest policy that lets every quest through.
inline QuestSyncPolicy every_quest() {
    return QuestSyncPolicy(QuestPolicyLists{.enabled = true,
                                            .mode = QuestPolicyMode::AllButDenied,
                                            .allowed_types = {},
                                            .allowed_quests = {},
                                            .denied_quests = {}});
}

// Connects a player under a chosen id, dropping the join messages.
inline void admit_player(Session& session, PlayerId id, std::string name = {}) {
    if (name.empty()) name = "player" + std::to_string(id.value);
    const SessionResult joined = connect_player(session, id, PlayerIdentity{name, "https://avatars.example/" + name});
    ASSERT_TRUE(joined.has_value()) << fmt::format("{:?}", joined.error());
}

// A world tick as a snapshot reports it, at the session clock's now.
inline void report_world_tick(Session& session, PlayerId id, std::uint32_t world_tick) {
    session.cells.record_world_tick(id, world_tick, session.clock());
}

// Stores a snapshot without the relay's checks or messages, so that a test can
// place a player anywhere, then refresh interest itself; records its world
// tick as the relay would.
inline void set_snapshot(Session& session, PlayerId id, const CellId& cell, Vec3 position,
                         std::uint32_t world_tick = 0) {
    protocol::PlayerSnapshot snapshot;
    snapshot.player_id = id;
    snapshot.cell_id = cell;
    snapshot.movement.position = position;
    snapshot.world_tick = world_tick;
    report_world_tick(session, id, world_tick);
    session.players.store_snapshot(id, snapshot);
}

// One party of exactly these players.
inline void form_party(Session& session, std::initializer_list<std::uint64_t> members) {
    PlayerSet set;
    for (const std::uint64_t m : members) set.insert(PlayerId{m});
    ASSERT_TRUE(session.party.form(set).has_value());
}

// Presentation rules as a rule change installs them, without its messages.
inline void set_presentation(Session& session, protocol::VisibilityScope nametags,
                             protocol::VisibilityScope map_markers) {
    session.presentation.set_rules(protocol::PresentationRules{nametags, map_markers});
}

template <class E>
const E* event_as(const OutboundMessage& message) {
    const protocol::CommittedEvent* committed = message.event();
    return committed == nullptr ? nullptr : committed->event.get_if<E>();
}

template <class E>
std::vector<const OutboundMessage*> messages_of(const Messages& messages) {
    std::vector<const OutboundMessage*> out;
    for (const OutboundMessage& m : messages) {
        if (event_as<E>(m) != nullptr) out.push_back(&m);
    }
    return out;
}

inline std::vector<PlayerId> targets(const std::vector<const OutboundMessage*>& messages) {
    std::vector<PlayerId> out;
    for (const OutboundMessage* m : messages) out.push_back(m->target);
    return out;
}

inline std::vector<PlayerId> ids(std::initializer_list<std::uint64_t> values) {
    std::vector<PlayerId> out;
    for (const std::uint64_t v : values) out.push_back(PlayerId{v});
    return out;
}

// `player` entering `cell`, as its own client reports it.
inline SessionResult enter_cell_as(Session& session, PlayerId player, const CellId& cell,
                                   std::optional<SyncCellId> sync = std::nullopt) {
    return enter_cell(session, player, {.player_id = player, .cell_id = cell, .sync_cell_id = sync});
}

// A short, readable trace of messages: "target:EventName(subject)" per message.
std::string describe(const Messages& messages);

class SessionTest : public ::testing::Test {
protected:
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    Session session{[clock = now] { return *clock; }};

    void advance(std::uint64_t secs) { *now += secs; }
    void admit(std::uint64_t id) { admit_player(session, PlayerId{id}); }

    Messages ok(SessionResult result) {
        EXPECT_TRUE(result.has_value()) << (result ? std::string() : fmt::format("{:?}", result.error()));
        return result ? std::move(*result) : Messages{};
    }
};

}  // namespace vyr::server::testing
