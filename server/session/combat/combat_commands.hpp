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

// A player's report of damage it dealt to another player: the reporter is
// the attacker, and must be connected before anything is looked at.
SessionResult report_damage(Session& session, PlayerId attacker,
                            const protocol::ReliableClientMessage::ReportDamage& m);

// Damage to a player dealt inside a cell, reported by that cell's
// simulator under its current authority generation.
SessionResult report_authority_damage(Session& session, PlayerId reporter,
                                      const protocol::ReliableClientMessage::ReportAuthorityDamage& m);

// A player's hit on a non-player actor, routed to the game simulating the
// actor's cell.
SessionResult report_actor_damage(Session& session, PlayerId attacker,
                                  const protocol::ReliableClientMessage::ReportActorDamage& m);

// A non-player actor noticed the reporting player; routed like a hit on
// the actor.
SessionResult report_actor_detected_player(Session& session, PlayerId detected,
                                           const protocol::ReliableClientMessage::ReportActorDetectedPlayer& m);

// The simulator's report of a kill: the killer's award, then the sharers'
// by the kill-experience rules. Each award is its own event.
SessionResult report_kill_credit(Session& session, PlayerId reporter,
                                 const protocol::ReliableClientMessage::ReportKillCredit& m);

// Shots and strikes go to the simulator of the acting player's cell;
// weapon events, launches and swings are copied to the players in the
// acting player's interest; actors' weapon events to the cell's audience.
SessionResult report_weapon_fire_input(Session& session, PlayerId shooter,
                                       const protocol::ReliableClientMessage::ReportWeaponFireInput& m);

SessionResult report_melee_action_input(Session& session, PlayerId attacker,
                                        const protocol::ReliableClientMessage::ReportMeleeActionInput& m);

SessionResult report_weapon_event(Session& session, PlayerId shooter,
                                  const protocol::ReliableClientMessage::ReportWeaponEvent& m);

SessionResult report_projectile_launch_input(Session& session, PlayerId shooter,
                                             const protocol::ReliableClientMessage::ReportProjectileLaunchInput& m);

SessionResult report_actor_weapon_event(Session& session, PlayerId reporter,
                                        const protocol::ReliableClientMessage::ReportActorWeaponEvent& m);

struct CombatCommands {
    using serves = handlers<&report_damage, &report_authority_damage, &report_actor_damage, &report_kill_credit,
                            &report_weapon_event, &report_actor_weapon_event, &report_weapon_fire_input,
                            &report_melee_action_input, &report_projectile_launch_input, &report_actor_detected_player,
                            &revive_player>;
};

}  // namespace vyr::server
