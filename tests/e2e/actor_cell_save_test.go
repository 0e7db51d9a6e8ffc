package e2e

import (
	"bytes"
	"testing"
)

// Alice simulates exterior cell A and Bob the neighbouring B, each with the
// other's cell loaded, as their games' grids hold it. An actor Alice created
// in A, with 3 rounds in its pockets, walks into B, and the two games speak
// in crossed order: Bob's game lists the actor before Alice's lets it go.
// Both are accepted; B's roster lists the actor and A's does not. Bob's
// game reports it killed there, which starts its pockets over, and once that
// is answered the save holds the actor in B: after a kill and a restart Bob
// lists it in B again without A loaded, and Alice, in a cell two cells from
// B, cannot list it in hers.
func TestVyrActorWalkingIntoANeighbouringCellIsListedThereWhicheverGameSpeaksFirst(t *testing.T) {
	const plugin = griefPlugin
	a := CellID{Exterior: true, FormID: 0x3C, GridX: 0, GridY: 0}
	b := CellID{Exterior: true, FormID: 0x3C, GridX: 1, GridY: 0}
	cellA := (&wireWriter{}).syncExterior(plugin, a).b
	cellB := (&wireWriter{}).syncExterior(plugin, b).b
	exteriorMessage := func(kind byte, player uint64, cell CellID) []byte {
		return newMessage(reliableMagic, kind).u64(player).cell(cell).u8(1).syncExterior(plugin, cell).b
	}
	roster := func(c *GameClient, cell []byte) []byte {
		answer := c.RequestWith(requestActorRosterSnapshot, cell)
		if answer.Kind != responseActorRosterSnapshot {
			t.Fatalf("roster request answered kind %d", answer.Kind)
		}
		return answer.Payload
	}
	listing := func(cell []byte, entries ...[]byte) []byte {
		w := (&wireWriter{}).raw(cell).u64(1).u16(uint16(len(entries)))
		for _, e := range entries {
			w.raw(e)
		}
		return w.b
	}

	dir := t.TempDir()
	config := gameConfig(0)
	first := launchListening(t, dir, config)
	logOutputOnFailure(t, first)
	aliceKey, bobKey := newKey(t), newKey(t)
	alice := DialGame(t, first.Addr, aliceKey)
	aliceID := alice.Join("alice")
	alice.MustSend(exteriorMessage(msgEnterCell, aliceID, a), okAck) // alice simulates A
	bob := DialGame(t, first.Addr, bobKey)
	bobID := bob.Join("bob")
	bob.MustSend(exteriorMessage(msgEnterCell, bobID, b), okAck) // bob simulates B
	alice.MustSend(exteriorMessage(msgLoadSimulationCell, aliceID, b), okAck)
	bob.MustSend(exteriorMessage(msgLoadSimulationCell, bobID, a), okAck)

	create := (&wireWriter{}).u64(1).str(plugin).u32(0xA0).raw(cellA).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	created := alice.RequestWith(requestCreateActor, create)
	if created.Kind != responseCreatedReference || len(created.Payload) < 18 || created.Payload[8] != outcomeCreated {
		t.Fatalf("actor creation answered kind %d % x", created.Kind, created.Payload)
	}
	actor := created.Payload[9:]
	alice.MustSend(newMessage(reliableMagic, msgSeedActorRoster).raw(cellA).u64(0).u16(1).raw(rosterEntryOf(actor, 0)).b, okAck)
	pockets := (&wireWriter{}).u8(containerRuntimeRef).raw(actor[1:9]).b
	if seeded := alice.RequestWith(requestSeedContainerSnapshot, containerSnapshot(pockets, 0, plugin, 0xBEEF, 3)); seeded.Kind != responseSeedContainerSnapshot || seeded.Payload[0] != seedAccepted {
		t.Fatalf("seeding the actor's pockets answered kind %d % x", seeded.Kind, seeded.Payload)
	}

	// Crossed: B lists the actor, then A lets it go.
	bob.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(cellB).u8(1).raw(rosterEntryOf(actor, 0)).b, okAck)
	alice.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(cellA).u8(2).raw(actor).b, okAck)
	if got, want := roster(alice, cellB), listing(cellB, rosterEntryOf(actor, 0)); !bytes.Equal(got, want) {
		t.Fatalf("B's roster answers % x, want % x", got, want)
	}
	if got := roster(bob, cellA); !bytes.Equal(got[len(cellA)+8:], []byte{0, 0}) {
		t.Fatalf("A's roster answers % x, want no entries", got)
	}

	bob.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(cellB).u8(1).raw(rosterEntryOf(actor, 1)).b, okAck)
	if snapshot := bob.RequestWith(requestContainerSnapshot, pockets); snapshot.Kind != responseContainerSnapshot ||
		itemCount(snapshot.Payload, len(pockets), 0xBEEF) != 0 {
		t.Fatalf("after its death in B the actor's pockets answer kind %d % x, want them empty", snapshot.Kind, snapshot.Payload)
	}
	first.Kill(t)

	second := launchListening(t, dir, config)
	logOutputOnFailure(t, second)
	bob = DialGame(t, second.Addr, bobKey)
	bobID = bob.Join("bob")
	bob.MustSend(exteriorMessage(msgEnterCell, bobID, b), okAck)
	bob.MustSend(newMessage(reliableMagic, msgSeedActorRoster).raw(cellB).u64(0).u16(1).raw(rosterEntryOf(actor, 1)).b, okAck)
	if got, want := roster(bob, cellB), listing(cellB, rosterEntryOf(actor, 1)); !bytes.Equal(got, want) {
		t.Fatalf("after the restart B's roster answers % x, want % x", got, want)
	}
	alice = DialGame(t, second.Addr, aliceKey)
	aliceID = alice.Join("alice")
	far := CellID{Exterior: true, FormID: 0x3C, GridX: 3, GridY: 0}
	alice.MustSend(exteriorMessage(msgEnterCell, aliceID, far), okAck)
	cellFar := (&wireWriter{}).syncExterior(plugin, far).b
	alice.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(cellFar).u8(1).raw(rosterEntryOf(actor, 0)).b, errorAck)
}
