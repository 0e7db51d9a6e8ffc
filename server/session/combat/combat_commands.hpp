// The combat family: damage, kill credit, detections, weapon and melee
// actions, and revives. The server judges no hit; it decides whose report
// counts and which games must hear of it.
#pragma once

#include "session/combat/downed_commands.hpp"
#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Nothing here judges a hit: the reports only decide whose game applies it.
// Damage to a connected player from the attacker as reported; a player
// attacker must be connected and is never its own victim.
SessionResult relay_damage(Session& session, const protocol::DamageSource& attacker, PlayerId victim,
                           const protocol::DamageInfo& damage);

// Damage to a player dealt inside a cell, reported by that cell's
// simulator under its current authority generation.
SessionResult report_authority_damage(Session& session, PlayerId reporter, const protocol::DamageSource& attacker,
                                      const CellId& attacker_cell, PlayerId victim, std::uint64_t authority_generation,
                                      const protocol::DamageInfo& damage);

// A player's hit on a non-player actor, routed to the game simulating the
// actor's cell.
SessionResult report_actor_damage(Session& session, PlayerId attacker, const protocol::ReferenceIdentity& victim,
                                  const SyncCellId& victim_cell, const protocol::DamageInfo& damage);

// A non-player actor noticed the reporting player; routed like a hit on
// the actor.
SessionResult report_actor_detected_player(Session& session, PlayerId detected,
                                           const protocol::ReferenceIdentity& actor, const SyncCellId& actor_cell);

// The simulator's report of a kill: the killer's award, then the sharers'
// by the kill-experience rules. Each award is its own event.
SessionResult report_kill_credit(Session& session, PlayerId reporter, const protocol::ReferenceIdentity& victim,
                                 const SyncCellId& victim_cell, PlayerId killer, std::int16_t experience_base,
                                 std::uint64_t authority_generation);

// Shots and strikes go to the simulator of the acting player's cell;
// weapon events, launches and swings are copied to the players in the
// acting player's interest; actors' weapon events to the cell's audience.
SessionResult report_weapon_fire_input(Session& session, PlayerId shooter, const protocol::WeaponFireInput& input);

SessionResult report_melee_action_input(Session& session, PlayerId attacker, const protocol::MeleeActionInput& input);

SessionResult report_weapon_event(Session& session, PlayerId shooter, const protocol::WeaponEvent& event,
                                  const std::optional<protocol::ProjectileLaunchInput>& projectile);

SessionResult report_projectile_launch_input(Session& session, PlayerId shooter,
                                             const protocol::ProjectileLaunchInput& input);

SessionResult report_actor_weapon_event(Session& session, PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                        const SyncCellId& actor_cell, const protocol::WeaponEvent& event,
                                        std::uint8_t shots,
                                        const std::optional<protocol::ProjectileLaunchInput>& projectile);

struct CombatCommands {
    using M = protocol::ReliableClientMessage;
    using serves =
        kinds<M::ReportDamage, M::ReportAuthorityDamage, M::ReportActorDamage, M::ReportKillCredit,
              M::ReportWeaponEvent, M::ReportActorWeaponEvent, M::ReportWeaponFireInput, M::ReportMeleeActionInput,
              M::ReportProjectileLaunchInput, M::ReportActorDetectedPlayer, M::ReportRevivePlayer>;

    // The reporting player is the attacker, and must be connected before
    // anything is looked at.
    static SessionResult on(Session& session, PlayerId actor, const M::ReportDamage& m) {
        if (!session.players.contains(actor)) {
            return std::unexpected(SessionError{session_errors::PlayerNotConnected{actor}});
        }
        return relay_damage(session, protocol::DamageSource{protocol::DamageSource::Player{actor}}, m.victim, m.damage);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportAuthorityDamage& m) {
        return report_authority_damage(session, actor, m.attacker, m.attacker_cell, m.victim, m.authority_generation,
                                       m.damage);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorDamage& m) {
        return report_actor_damage(session, actor, m.victim, m.victim_cell, m.damage);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportKillCredit& m) {
        return report_kill_credit(session, actor, m.victim, m.victim_cell, m.killer, m.experience_base,
                                  m.authority_generation);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportWeaponEvent& m) {
        return report_weapon_event(session, actor, m.event, m.projectile);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorWeaponEvent& m) {
        return report_actor_weapon_event(session, actor, m.actor, m.actor_cell, m.event, m.shots, m.projectile);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportWeaponFireInput& m) {
        return report_weapon_fire_input(session, actor, m.input);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportMeleeActionInput& m) {
        return report_melee_action_input(session, actor, m.input);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportProjectileLaunchInput& m) {
        return report_projectile_launch_input(session, actor, m.input);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorDetectedPlayer& m) {
        return report_actor_detected_player(session, actor, m.actor, m.actor_cell);
    }
    // The sender revives the player the message names.
    static SessionResult on(Session& session, PlayerId actor, const M::ReportRevivePlayer& m) {
        return revive_player(session, actor, m.victim);
    }
};

}  // namespace vyr::server
