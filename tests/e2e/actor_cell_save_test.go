package e2e

import (
	"bytes"
	"strings"
	"testing"
	"time"
)

// A created actor leaves the camp's roster and walks into the den, which
// only the den simulator's transform datagram tells. No reliable message
// follows, yet the server writes a save, and once it has, a server killed
// and started again keeps the actor in the den: the den's simulator lists it
// again.
func TestVyrActorWalkedByATransformIsSavedAndStaysAfterARestart(t *testing.T) {
	const plugin = "Base.esm"
	camp, den := CellID{FormID: 0x100}, CellID{FormID: 0x200}
	campCell := (&wireWriter{}).syncInterior(plugin, camp.FormID).b
	denCell := (&wireWriter{}).syncInterior(plugin, den.FormID).b
	dir := t.TempDir()
	config := gameConfig(0)
	first := launchListening(t, dir, config)
	logOutputOnFailure(t, first)
	aliceKey, bobKey := newKey(t), newKey(t)
	alice := DialGame(t, first.Addr, aliceKey)
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, camp, plugin), okAck) // alice simulates the camp
	bob := DialGame(t, first.Addr, bobKey)
	bobID := bob.Join("bob")
	bob.MustSend(enterCellWithSyncMessage(bobID, den, plugin), okAck) // bob the den

	create := (&wireWriter{}).u64(1).str(plugin).u32(0xA0).syncInterior(plugin, camp.FormID).
		vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	created := alice.RequestWith(requestCreateActor, create)
	if created.Kind != responseCreatedReference || len(created.Payload) < 18 || created.Payload[8] != outcomeCreated {
		t.Fatalf("actor creation answered kind %d % x", created.Kind, created.Payload)
	}
	actor := created.Payload[9:]
	alice.MustSend(newMessage(reliableMagic, msgSeedActorRoster).raw(campCell).u64(0).u16(1).raw(rosterEntryOf(actor, 0)).b, okAck)
	alice.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(campCell).u8(2).raw(actor).b, okAck)

	saves := strings.Count(first.Output(), "saved server save game")
	bob.SendDatagram(actorTransformDatagram(bobID, plugin, den.FormID, actor, 1, Vec3{5, 5, 0}))
	for deadline := time.Now().Add(5 * time.Second); strings.Count(first.Output(), "saved server save game") == saves; {
		if time.Now().After(deadline) {
			t.Fatal("no save was written after the actor walked into the den")
		}
		time.Sleep(20 * time.Millisecond)
	}
	first.Kill(t)

	second := launchListening(t, dir, config)
	logOutputOnFailure(t, second)
	again := DialGame(t, second.Addr, bobKey)
	againID := again.Join("bob")
	again.MustSend(enterCellWithSyncMessage(againID, den, plugin), okAck)
	again.MustSend(newMessage(reliableMagic, msgSeedActorRoster).raw(denCell).u64(0).u16(1).raw(rosterEntryOf(actor, 0)).b, okAck)
	roster := again.RequestWith(requestActorRosterSnapshot, denCell)
	want := (&wireWriter{}).raw(denCell).u64(1).u16(1).raw(rosterEntryOf(actor, 0)).b
	if roster.Kind != responseActorRosterSnapshot || !bytes.Equal(roster.Payload, want) {
		t.Fatalf("after the restart the den's roster answers kind %d % x, want % x", roster.Kind, roster.Payload, want)
	}
}
