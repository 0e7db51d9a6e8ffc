// The player-relay family: movement snapshots and what players report about
// themselves, kept per player and relayed to the audience each kind allows.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct PlayerRelayCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<protocol::PlayerSnapshot, M::ReportVitals, M::ReportLocation, M::ReportAttention,
                         M::ReportPlayerLight, M::ReportFollower, M::ReportEquipment, M::ReportAppearance>;

    // The snapshot acts for the player it names.
    static SessionResult on(Session& session, PlayerId, const protocol::PlayerSnapshot& snapshot) {
        return session.update_player_snapshot(snapshot.player_id, snapshot);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportVitals& m) {
        return session.report_vitals(actor, m.vitals);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportLocation& m) {
        return session.report_location(actor, m.location);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportAttention& m) {
        return session.report_attention(actor, m.attention);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportPlayerLight& m) {
        return session.report_player_light(actor, m.light);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportFollower& m) {
        return session.report_follower(actor, m.follower);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportEquipment& m) {
        return session.report_equipment(actor, m.equipment);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportAppearance& m) {
        return session.report_appearance(actor, m.appearance);
    }
};

}  // namespace vyr::server
