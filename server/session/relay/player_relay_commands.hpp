// The player-relay family: movement snapshots and what players report about
// themselves, kept per player and relayed to the audience each kind allows.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

SessionResult update_player_snapshot(Session& session, PlayerId reporter, const protocol::PlayerSnapshot& snapshot);

SessionResult report_vitals(Session& session, PlayerId reporter, const protocol::PlayerVitals& vitals);

SessionResult report_location(Session& session, PlayerId reporter, const std::string& location);

SessionResult report_attention(Session& session, PlayerId reporter, protocol::PlayerAttention attention);

SessionResult report_follower(Session& session, PlayerId reporter,
                              const std::optional<protocol::ReferenceIdentity>& follower);

SessionResult report_equipment(Session& session, PlayerId reporter, const protocol::EquipmentSet& equipment);

SessionResult report_appearance(Session& session, PlayerId reporter, const protocol::AppearanceSet& appearance);

SessionResult report_player_light(Session& session, PlayerId reporter, const protocol::PlayerLightState& light);

PlayerSet vitals_audience_of(const Session& session, PlayerId reporter);

struct PlayerRelayCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<protocol::PlayerSnapshot, M::ReportVitals, M::ReportLocation, M::ReportAttention,
                         M::ReportPlayerLight, M::ReportFollower, M::ReportEquipment, M::ReportAppearance>;

    // The snapshot acts for the player it names.
    static SessionResult on(Session& session, PlayerId, const protocol::PlayerSnapshot& snapshot) {
        return update_player_snapshot(session, snapshot.player_id, snapshot);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportVitals& m) {
        return report_vitals(session, actor, m.vitals);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportLocation& m) {
        return report_location(session, actor, m.location);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportAttention& m) {
        return report_attention(session, actor, m.attention);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportPlayerLight& m) {
        return report_player_light(session, actor, m.light);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportFollower& m) {
        return report_follower(session, actor, m.follower);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportEquipment& m) {
        return report_equipment(session, actor, m.equipment);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportAppearance& m) {
        return report_appearance(session, actor, m.appearance);
    }
};

}  // namespace vyr::server
