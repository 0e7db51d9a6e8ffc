// Decoded client message to runtime command. Every field is copied: the
// caller still reads the message after the tick to decide what to save.
#include "frontend/game_road.hpp"

namespace vyr::server {

namespace {

using M = protocol::ReliableClientMessage;
using C = ClientCommand;
using Mapped = std::expected<RuntimeCommand, UnmappedMessage>;

// Success path shared by the overloads below. Each builds one command struct, which converts to
// the variant parameter and is moved through ClientCommand into RuntimeCommand, and the return
// wraps that as the expected value. Taking the variant by value means the fields are copied once
// from the message and then moved.
Mapped command(C::Variant kind) { return RuntimeCommand{ClientCommand{std::move(kind)}}; }

// Visitor with one overload per message kind and no catch-all, so a kind added to the message
// variant without an overload here stops the build instead of being dropped at run time. All
// overloads return Mapped because std::visit needs a single result type. The command structs are
// filled by position: where neighbouring fields share a type, swapping two arguments still
// compiles and yields a wrong command.
struct Mapping {
    // The player a command acts as, given by the caller and not read from the message. The four
    // cell overloads are the ones that build a command without it.
    PlayerId sender;

    // Answered on the stream before anything is queued.
    Mapped operator()(const M::ConnectLocal&) const {
        // This overload and the next three exist because the visitor must cover every kind.
        // Reaching one yields the error alternative with a fixed text, so the caller gets no
        // command to queue.
        return std::unexpected(UnmappedMessage{"an identity proof is handled before command dispatch"});
    }
    Mapped operator()(const M::ConnectKernel&) const {
        return std::unexpected(UnmappedMessage{"a kernel identity proof is handled before command dispatch"});
    }
    Mapped operator()(const M::Request&) const {
        return std::unexpected(UnmappedMessage{"requests are handled before command dispatch"});
    }
    Mapped operator()(const M::AdminAuthenticate&) const {
        return std::unexpected(UnmappedMessage{"admin authentication is handled before command dispatch"});
    }

    // The cell messages name their player; the road has checked it is the sender.
    Mapped operator()(const M::EnterCell& m) const { return command(C::EnterCell{m.player_id, m.cell_id, m.sync_cell_id}); }
    // The id comes from the message and is not compared with `sender` here, so the check must come
    // before this mapping: with sender 7 and a message naming 9, the command would name 9.
    Mapped operator()(const M::LeaveCell& m) const { return command(C::LeaveCell{m.player_id}); }
    Mapped operator()(const M::LoadSimulationCell& m) const {
        return command(C::LoadSimulationCell{m.player_id, m.cell_id, m.sync_cell_id});
    }
    // Unloading names the cell by `cell_id` alone, while loading also carries `sync_cell_id`.
    Mapped operator()(const M::UnloadSimulationCell& m) const {
        return command(C::UnloadSimulationCell{m.player_id, m.cell_id});
    }

    // Every other kind acts as the sender.
    Mapped operator()(const M::ReportDamage& m) const { return command(C::ReportDamage{sender, m.victim, m.damage}); }
    Mapped operator()(const M::ReportRevivePlayer& m) const { return command(C::ReportRevivePlayer{sender, m.victim}); }
    Mapped operator()(const M::InviteToParty& m) const { return command(C::InviteToParty{sender, m.invitee}); }
    // The sender is the one answering, so it comes first and the inviter second: player 5
    // accepting player 3 gives {5, 3, true}. A refusal takes the same path with `accept` false.
    Mapped operator()(const M::RespondToPartyInvite& m) const {
        return command(C::RespondToPartyInvite{sender, m.inviter, m.accept});
    }
    Mapped operator()(const M::LeaveParty&) const { return command(C::LeaveParty{sender}); }
    Mapped operator()(const M::ReportVitals& m) const { return command(C::ReportVitals{sender, m.vitals}); }
    Mapped operator()(const M::ReportLocation& m) const { return command(C::ReportLocation{sender, m.location}); }
    Mapped operator()(const M::ReportAttention& m) const { return command(C::ReportAttention{sender, m.attention}); }
    Mapped operator()(const M::ReportPlayerLight& m) const { return command(C::ReportPlayerLight{sender, m.light}); }
    Mapped operator()(const M::CreatePing& m) const {
        return command(C::CreatePing{sender, m.cell_id, m.position, m.anchor});
    }
    Mapped operator()(const M::ClearPing&) const { return command(C::ClearPing{sender}); }
    Mapped operator()(const M::ReportFollower& m) const { return command(C::ReportFollower{sender, m.follower}); }
    Mapped operator()(const M::SendChatMessage& m) const {
        return command(C::SendChatMessage{sender, m.channel, m.text});
    }
    // The command and its arguments are copied as received; this step neither parses them nor
    // decides about admin rights.
    Mapped operator()(const M::AdminInvokeCommand& m) const {
        return command(C::AdminInvokeCommand{sender, m.command, m.args});
    }
    // Here the sender is the reporter, and the attacker is a separate field.
    // `authority_generation` goes before the damage, unlike in the kill credit and world mutation
    // commands, where it is last.
    Mapped operator()(const M::ReportAuthorityDamage& m) const {
        return command(
            C::ReportAuthorityDamage{sender, m.attacker, m.attacker_cell, m.victim, m.authority_generation, m.damage});
    }
    Mapped operator()(const M::ReportActorDamage& m) const {
        return command(C::ReportActorDamage{sender, m.victim, m.victim_cell, m.damage});
    }
    // Sender and killer are separate fields, so the reporter need not be the one credited. The
    // generation is passed on unchecked.
    Mapped operator()(const M::ReportKillCredit& m) const {
        return command(C::ReportKillCredit{sender, m.victim, m.victim_cell, m.killer, m.experience_base,
                                           m.authority_generation});
    }
    Mapped operator()(const M::ReportWeaponEvent& m) const {
        return command(C::ReportWeaponEvent{sender, m.event, m.projectile});
    }
    // Unlike the plain weapon event, where the sender stands for the shooter, this one names an
    // actor and its cell and adds a shot count.
    Mapped operator()(const M::ReportActorWeaponEvent& m) const {
        return command(C::ReportActorWeaponEvent{sender, m.actor, m.actor_cell, m.event, m.shots, m.projectile});
    }
    Mapped operator()(const M::ReportActivation& m) const {
        return command(C::ReportActivation{sender, m.reference, m.cell});
    }
    Mapped operator()(const M::ReportScriptedInteractionIntent& m) const {
        return command(C::ReportScriptedInteractionIntent{sender, m.intent});
    }
    Mapped operator()(const M::ReportReferenceAnimation& m) const {
        return command(C::ReportReferenceAnimation{sender, m.reference, m.cell, m.event});
    }
    Mapped operator()(const M::ReportActorVoiceLine& m) const {
        return command(C::ReportActorVoiceLine{sender, m.actor, m.actor_cell, m.topic_info});
    }
    Mapped operator()(const M::ReportActorAnimationEvent& m) const {
        return command(C::ReportActorAnimationEvent{sender, m.actor, m.actor_cell, m.event});
    }
    // Pausing and resuming share this command; `paused` tells them apart.
    Mapped operator()(const M::DeclareWorldPause& m) const {
        return command(C::DeclareWorldPause{sender, m.paused, m.reason});
    }
    Mapped operator()(const M::ReportWeaponFireInput& m) const {
        return command(C::ReportWeaponFireInput{sender, m.input});
    }
    Mapped operator()(const M::ReportMeleeActionInput& m) const {
        return command(C::ReportMeleeActionInput{sender, m.input});
    }
    Mapped operator()(const M::ClaimFurniture& m) const { return command(C::ClaimFurniture{sender, m.claim}); }
    Mapped operator()(const M::ReleaseFurniture& m) const {
        return command(C::ReleaseFurniture{sender, m.reference});
    }
    Mapped operator()(const M::ReportProjectileLaunchInput& m) const {
        return command(C::ReportProjectileLaunchInput{sender, m.input});
    }
    Mapped operator()(const M::ReportHeldObjectGrabbed& m) const {
        return command(C::ReportHeldObjectGrabbed{sender, m.grab});
    }
    Mapped operator()(const M::ReportHeldObjectReleased& m) const {
        return command(C::ReportHeldObjectReleased{sender, m.release});
    }
    Mapped operator()(const M::ReportObjectDisturbed& m) const {
        return command(C::ReportObjectDisturbed{sender, m.disturbance});
    }
    Mapped operator()(const M::ReportEquipment& m) const { return command(C::ReportEquipment{sender, m.equipment}); }
    Mapped operator()(const M::ReportAppearance& m) const {
        return command(C::ReportAppearance{sender, m.appearance});
    }
    Mapped operator()(const M::ReportReferenceStateObserved& m) const {
        return command(C::ReportReferenceStateObserved{sender, m.observation});
    }
    Mapped operator()(const M::ReportWorldMutation& m) const {
        return command(C::ReportWorldMutation{sender, m.mutation, m.authority_generation});
    }
    // Carries a whole snapshot, where the roster change below carries one change and the cell it
    // applies to.
    Mapped operator()(const M::SeedActorRoster& m) const { return command(C::SeedActorRoster{sender, m.snapshot}); }
    Mapped operator()(const M::ReportActorRosterChange& m) const {
        return command(C::ReportActorRosterChange{sender, m.cell, m.change});
    }
    Mapped operator()(const M::ReportEnvironmentSnapshot& m) const {
        return command(C::ReportEnvironmentSnapshot{sender, m.snapshot});
    }
    Mapped operator()(const M::ReportQuestProgress& m) const {
        return command(C::ReportQuestProgress{sender, m.progress});
    }
    Mapped operator()(const M::ReportGlobalVariable& m) const {
        return command(C::ReportGlobalVariable{sender, m.value});
    }
    // The message has no player field, so `sender` is the only player the command names.
    Mapped operator()(const M::ReportActorDetectedPlayer& m) const {
        return command(C::ReportActorDetectedPlayer{sender, m.actor, m.actor_cell});
    }
};

}  // namespace

// Keeps no state and changes neither argument, so the same message and sender give an equal result
// each time. Callers must test the result before using it: the four kinds handled before dispatch
// come back as UnmappedMessage, the others as a command. Field values are not validated here, so a
// mapped command is not yet an accepted one.
std::expected<RuntimeCommand, UnmappedMessage> runtime_command_from_reliable(
    const protocol::ReliableClientMessage& message, PlayerId sender) {
    // The visitor is a temporary that lives until the visit returns. Since `message` is const, the
    // overloads see const references and their fields are copied, not moved out.
    return std::visit(Mapping{sender}, message.value);
}

}  // namespace vyr::server
