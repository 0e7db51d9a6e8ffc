package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"strings"
	"testing"
)

// Wire kinds of the combat road.
const (
	msgReportDamage       = 5
	msgReportWeaponEvent  = 6
	msgReportRevivePlayer = 35
	msgReportKillCredit   = 80

	evIncomingDamage        = 9
	evRemoteWeaponEvent     = 10
	evLocalPlayerRevived    = 45
	evKillExperienceAwarded = 80

	damageSourcePlayer = 1
	damageTypeEnergy   = 2
	weaponActionReload = 2
	snapshotFlagDead   = 0b100
)

// A damage record: 12.5 energy damage to hit part 3, a critical hit.
func damageInfo() []byte {
	return (&wireWriter{}).f32(12.5).u8(damageTypeEnergy).u8(3).u8(1).f32(4).b
}

// A snapshot of a player standing in an interior cell.
func interiorSnapshot(player uint64, cell CellID, sequence uint32, flags byte) PlayerSnapshot {
	return PlayerSnapshot{PlayerID: player, Cell: cell, MovementSequence: sequence,
		Position: Vec3{1, 2, 3}, Flags: flags, WorldTick: sequence}
}

// One player's hit on another reaches the victim with the attacker named.
func TestVyrCombatPlayerDamageReachesTheVictim(t *testing.T) {
	workshop := CellID{FormID: 0x100}
	s, alice, bob, aliceID, bobID := twoInCell(t, workshop, "Base.esm")

	damage := damageInfo()
	alice.MustSend(newMessage(reliableMagic, msgReportDamage).u64(bobID).raw(damage).b, okAck)

	ev := bob.WaitEvent(evIncomingDamage, nil)
	want := (&wireWriter{}).u8(damageSourcePlayer).u64(aliceID).raw(damage).b
	if ev.CellDomain != nil || !bytes.Equal(ev.Payload, want) {
		t.Fatalf("incoming damage % x (cell domain %v), want % x", ev.Payload, ev.CellDomain, want)
	}
	line := s.WaitLog("damage reported and relayed to victim")
	if logField(line, "victim") != fmt.Sprint(bobID) || logField(line, "critical") != "true" {
		t.Errorf("relay line: %s", line)
	}
	// Hurting oneself is refused without an error.
	alice.MustSend(newMessage(reliableMagic, msgReportDamage).u64(aliceID).raw(damage).b, okAck)
	s.WaitLog("damage report rejected: attacker and victim are the same player")
}

// The simulator of a cell reports a kill by another player; the killer is
// paid in full.
func TestVyrCombatKillCreditAwardsTheKiller(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	s, alice, bob, _, bobID := twoInCell(t, workshop, plugin)

	victim := placedReference(plugin, 0xDC, workshop.FormID)
	cell := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	// Alice simulates the workshop under the first generation handed out.
	report := newMessage(reliableMagic, msgReportKillCredit).raw(victim).raw(cell).u64(bobID).u16(150).u64(1).b
	alice.MustSend(report, okAck)

	ev := bob.WaitEvent(evKillExperienceAwarded, nil)
	want := (&wireWriter{}).raw(victim).u64(bobID).u16(150).u8(100).b
	if !bytes.Equal(ev.Payload, want) {
		t.Fatalf("award % x, want % x", ev.Payload, want)
	}
	line := s.WaitLog("kill credit accepted and routed")
	if logField(line, "sharing") != "party" || logField(line, "killer_credited") != "true" {
		t.Errorf("kill credit line: %s", line)
	}
	// Only the simulator may report a kill.
	bob.MustSend(newMessage(reliableMagic, msgReportKillCredit).raw(victim).raw(cell).u64(bobID).u16(150).u64(1).b,
		errorAck)
}

// A reload reaches the players who see the shooter.
func TestVyrCombatWeaponEventReachesAPeer(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	_, alice, bob, _, bobID := twoInCell(t, workshop, plugin)

	event := (&wireWriter{}).str(plugin).u32(0x4F).u8(weaponActionReload).b
	bob.MustSend(newMessage(reliableMagic, msgReportWeaponEvent).raw(event).u8(0).b, okAck)

	ev := alice.WaitEvent(evRemoteWeaponEvent, nil)
	want := (&wireWriter{}).u64(bobID).raw(event).u8(0).b
	if !bytes.Equal(ev.Payload, want) {
		t.Fatalf("remote weapon event % x, want % x", ev.Payload, want)
	}
}

// A player seen down in its snapshots is revived by a player who sees it.
func TestVyrCombatReviveReachesTheDownedPlayer(t *testing.T) {
	workshop := CellID{FormID: 0x100}
	s, alice, bob, aliceID, bobID := twoInCell(t, workshop, "Base.esm")

	// Not down yet: refused, and nobody is told.
	alice.MustSend(newMessage(reliableMagic, msgReportRevivePlayer).u64(bobID).b, okAck)
	if line := s.WaitLog("revive report rejected"); !strings.HasSuffix(line, "reason=victim is not down") {
		t.Errorf("refusal line: %s", line)
	}

	bob.SendSnapshot(interiorSnapshot(bobID, workshop, 1, snapshotFlagDead))
	if line := s.WaitLog("player went down"); logField(line, "player_id") != fmt.Sprint(bobID) {
		t.Fatalf("downed line: %s", line)
	}
	alice.MustSend(newMessage(reliableMagic, msgReportRevivePlayer).u64(bobID).b, okAck)

	ev := bob.WaitEvent(evLocalPlayerRevived, nil)
	if len(ev.Payload) != 8 || binary.LittleEndian.Uint64(ev.Payload) != aliceID {
		t.Fatalf("revived payload % x, want reviver %d", ev.Payload, aliceID)
	}
	line := s.WaitLog("revive reported and relayed to victim")
	if logField(line, "reviver") != fmt.Sprint(aliceID) || logField(line, "victim") != fmt.Sprint(bobID) {
		t.Errorf("revive line: %s", line)
	}
}
