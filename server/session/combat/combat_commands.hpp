// The combat family: damage, kill credit, detections, weapon and melee
// actions, and revives. The server judges no hit; it decides whose report
// counts and which games must hear of it.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct CombatCommands {
    using M = protocol::ReliableClientMessage;
    using serves =
        kinds<M::ReportDamage, M::ReportAuthorityDamage, M::ReportActorDamage, M::ReportKillCredit,
              M::ReportWeaponEvent, M::ReportActorWeaponEvent, M::ReportWeaponFireInput, M::ReportMeleeActionInput,
              M::ReportProjectileLaunchInput, M::ReportActorDetectedPlayer, M::ReportRevivePlayer>;

    // The reporting player is the attacker, and must be connected before
    // anything is looked at.
    static SessionResult on(Session& session, PlayerId actor, const M::ReportDamage& m) {
        if (!session.is_connected(actor)) {
            return std::unexpected(SessionError{session_errors::PlayerNotConnected{actor}});
        }
        return session.relay_damage(protocol::DamageSource{protocol::DamageSource::Player{actor}}, m.victim, m.damage);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportAuthorityDamage& m) {
        return session.report_authority_damage(actor, m.attacker, m.attacker_cell, m.victim, m.authority_generation,
                                               m.damage);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorDamage& m) {
        return session.report_actor_damage(actor, m.victim, m.victim_cell, m.damage);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportKillCredit& m) {
        return session.report_kill_credit(actor, m.victim, m.victim_cell, m.killer, m.experience_base,
                                          m.authority_generation);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportWeaponEvent& m) {
        return session.report_weapon_event(actor, m.event, m.projectile);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorWeaponEvent& m) {
        return session.report_actor_weapon_event(actor, m.actor, m.actor_cell, m.event, m.shots, m.projectile);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportWeaponFireInput& m) {
        return session.report_weapon_fire_input(actor, m.input);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportMeleeActionInput& m) {
        return session.report_melee_action_input(actor, m.input);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportProjectileLaunchInput& m) {
        return session.report_projectile_launch_input(actor, m.input);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorDetectedPlayer& m) {
        return session.report_actor_detected_player(actor, m.actor, m.actor_cell);
    }
    // The sender revives the player the message names.
    static SessionResult on(Session& session, PlayerId actor, const M::ReportRevivePlayer& m) {
        return session.revive_player(actor, m.victim);
    }
};

}  // namespace vyr::server
