package e2e

import (
	"bytes"
	"encoding/binary"
	"testing"
)

// Honest play across cell borders: grabs over a seamless exterior border,
// objects carried into another cell and found there after a restart (and
// not carried off by a game that only loads their cell), and
// actors walking into a neighbouring exterior cell that no game loaded.

func exteriorCellMessage(kind byte, player uint64, plugin string, cell CellID) []byte {
	return newMessage(reliableMagic, kind).u64(player).cell(cell).u8(1).syncExterior(plugin, cell).b
}

// A placed reference's identity in an exterior cell.
func exteriorReference(plugin string, form uint32, cell CellID) []byte {
	return (&wireWriter{}).u8(referenceStaticPlaced).str(plugin).u32(form).syncExterior(plugin, cell).u8(0).b
}

func grabMessage(reference []byte) []byte {
	grab := (&wireWriter{}).raw(reference).vec3(Vec3{1, 2, 3}).vec3(Vec3{0, 0, 1}).b
	return newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(grab).b
}

func releaseMessage(reference []byte) []byte {
	release := (&wireWriter{}).raw(reference).vec3(Vec3{4, 5, 6}).vec3(Vec3{0, 0, 1}).vec3(Vec3{}).b
	return newMessage(reliableMagic, msgReportHeldObjectReleased).raw(release).b
}

// grabRejectedNaming is the payload of a refused grab: the reference, then
// the player named as its holder.
func grabRejectedNaming(reference []byte, holder uint64) []byte {
	return binary.LittleEndian.AppendUint64(append([]byte{}, reference...), holder)
}

// Alice simulates exterior cell A. Bob stands in the neighbouring B with A
// loaded, as a game in B has it, and Carol stands in A's other neighbour
// without loading anything: each grabs a loose object of A lying by the
// border, and Alice, whose cell it lay in, hears of it. Alice's own grab of
// Bob's object is refused naming Bob. A player two cells away, or in the
// cell of the same grid in another worldspace, cannot reach the object.
func TestVyrGrabAcrossAnExteriorBorderCounts(t *testing.T) {
	const plugin = "Base.esm"
	const world = 0x3C
	a := CellID{Exterior: true, FormID: world, GridX: 5, GridY: -3}
	b := CellID{Exterior: true, FormID: world, GridX: 6, GridY: -3}
	west := CellID{Exterior: true, FormID: world, GridX: 4, GridY: -2}
	s := startGameServer(t, 0)
	join := func(name string, cell CellID) (*GameClient, uint64) {
		c := DialGame(t, s.Addr, newKey(t))
		id := c.Join(name)
		c.MustSend(exteriorCellMessage(msgEnterCell, id, plugin, cell), okAck)
		return c, id
	}
	alice, _ := join("alice", a)
	bob, bobID := join("bob", b)
	bob.MustSend(exteriorCellMessage(msgLoadSimulationCell, bobID, plugin, a), okAck)
	carol, _ := join("carol", west)
	crate := exteriorReference(plugin, 0xC0, a)
	barrel := exteriorReference(plugin, 0xC1, a)

	erin, erinID := join("erin", CellID{FormID: 0x900})
	for _, far := range []CellID{
		{Exterior: true, FormID: world, GridX: 7, GridY: -3},     // two cells east of A
		{Exterior: true, FormID: world + 1, GridX: 6, GridY: -3}, // B's grid, another worldspace
	} {
		erin.MustSend(exteriorCellMessage(msgEnterCell, erinID, plugin, far), okAck)
		erin.MustSend(grabMessage(crate), okAck)
		if got := erin.WaitEvent(evHeldObjectGrabRejected, nil); !bytes.Equal(got.Payload, grabRejectedNaming(crate, erinID)) {
			t.Fatalf("from %+v the grab was answered % x, want a refusal naming erin", far, got.Payload)
		}
	}

	bob.MustSend(grabMessage(crate), okAck)
	if got := alice.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != bobID {
		t.Fatalf("alice heard of a grab by %d, want bob's (%d)", got.Player(), bobID)
	}
	alice.MustSend(grabMessage(crate), okAck)
	if got := alice.WaitEvent(evHeldObjectGrabRejected, nil); !bytes.Equal(got.Payload, grabRejectedNaming(crate, bobID)) {
		t.Fatalf("alice's grab of the held crate was answered % x, want a refusal naming bob", got.Payload)
	}

	carol.MustSend(grabMessage(barrel), okAck)
	if got := alice.WaitEvent(evRemoteHeldObjectGrabbed, nil); !bytes.HasPrefix(got.Payload[8:], barrel) {
		t.Fatalf("alice heard of a grab % x, want carol's of the barrel", got.Payload)
	}
}

// A carrier takes a crate of interior A into interior B, which its game
// simulates, and drops it; a friend in B picks it up and drops it. After a
// restart, with a third player standing in A, the carrier's at-rest
// transform of the crate (naming B) reaches the friend, and the friend's
// grab in B counts: the crate lies in B, whoever stands in A.
func TestVyrObjectCarriedIntoAnotherCellIsThereAfterARestart(t *testing.T) {
	const plugin = "Base.esm"
	a, b := CellID{FormID: 0x500}, CellID{FormID: 0x501}
	crate := placedReference(plugin, 0xC0, a.FormID)
	dir := t.TempDir()
	config := gameConfig(0)
	carrierKey, friendKey := newKey(t), newKey(t)
	join := func(s *Server, key []byte, name string, cell CellID) (*GameClient, uint64) {
		c := DialGame(t, s.Addr, key)
		id := c.Join(name)
		c.MustSend(enterCellWithSyncMessage(id, cell, plugin), okAck)
		return c, id
	}

	first := launchListening(t, dir, config)
	logOutputOnFailure(t, first)
	carrier, carrierID := join(first, carrierKey, "carrier", a)
	carrier.MustSend(grabMessage(crate), okAck)
	carrier.MustSend(enterCellWithSyncMessage(carrierID, b, plugin), okAck) // its game simulates B
	carrier.MustSend(releaseMessage(crate), okAck)
	carrier.SendDatagram(objectTransformDatagram(carrierID, crate, plugin, b.FormID, Vec3{4, 5, 0}, true))
	friend, friendID := join(first, friendKey, "friend", b)
	friend.MustSend(grabMessage(crate), okAck)
	if got := carrier.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != friendID {
		t.Fatalf("before the restart the carrier heard of a grab by %d, want the friend's", got.Player())
	}
	friend.MustSend(releaseMessage(crate), okAck)
	carrier.WaitEvent(evRemoteHeldObjectReleased, nil)
	first.Kill(t)

	second := launchListening(t, dir, config)
	logOutputOnFailure(t, second)
	join(second, newKey(t), "watcher", a) // simulates A
	carrier, carrierID = join(second, carrierKey, "carrier", b)
	friend, friendID = join(second, friendKey, "friend", b)
	rest := objectTransformDatagram(carrierID, crate, plugin, b.FormID, Vec3{4, 5, 0}, true)
	carrier.SendDatagram(rest)
	if got := friend.WaitDatagram(datagramObjectTransform); !bytes.Equal(got, rest) {
		t.Fatalf("the friend got the transform % x, want % x", got, rest)
	}
	friend.MustSend(grabMessage(crate), okAck)
	if got := carrier.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != friendID {
		t.Fatalf("after the restart the carrier heard of a grab by %d, want the friend's", got.Player())
	}
}

// Mallory stands in an interior of its own with Alice's workshop loaded:
// its grab of the workshop's crate counts, and Alice hears of it, but its
// game never walked out of the workshop with the crate, so its release
// leaves the crate there. Alice hears of the release and, standing in the
// workshop, picks the crate up next; Mallory, loading the workshop, hears
// of that.
func TestVyrAGrabFromALoadedCellDoesNotCarryTheObjectOff(t *testing.T) {
	const plugin = "Base.esm"
	workshop, den := CellID{FormID: 0x500}, CellID{FormID: 0x9100}
	crate := placedReference(plugin, 0xC0, workshop.FormID)
	s := startGameServer(t, 0)
	join := func(name string, cell CellID) (*GameClient, uint64) {
		c := DialGame(t, s.Addr, newKey(t))
		id := c.Join(name)
		c.MustSend(enterCellWithSyncMessage(id, cell, plugin), okAck)
		return c, id
	}
	alice, aliceID := join("alice", workshop)
	mallory, malloryID := join("mallory", den)
	mallory.MustSend(newMessage(reliableMagic, msgLoadSimulationCell).u64(malloryID).cell(workshop).u8(1).
		syncInterior(plugin, workshop.FormID).b, okAck)

	mallory.MustSend(grabMessage(crate), okAck)
	if got := alice.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != malloryID {
		t.Fatalf("alice heard of a grab by %d, want mallory's (%d)", got.Player(), malloryID)
	}
	mallory.MustSend(releaseMessage(crate), okAck)
	if got := alice.WaitEvent(evRemoteHeldObjectReleased, nil); got.Player() != malloryID {
		t.Fatalf("alice heard of a release by %d, want mallory's (%d)", got.Player(), malloryID)
	}
	alice.MustSend(grabMessage(crate), okAck)
	if got := mallory.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != aliceID {
		t.Fatalf("mallory heard of a grab by %d, want alice's (%d)", got.Player(), aliceID)
	}
}

// Alice simulates exterior cell A and Bob the neighbouring B; neither loads
// the other's cell. An actor Alice created in A walks into B: B's listing
// of it counts whether A lets it go first or after, and the actor ends in
// B's roster alone. A player in an interior of its own still cannot list it.
func TestVyrActorWalkingIntoAnUnloadedExteriorNeighbourIsListedThere(t *testing.T) {
	const plugin = griefPlugin
	a := CellID{Exterior: true, FormID: 0x3C, GridX: 5, GridY: -3}
	b := CellID{Exterior: true, FormID: 0x3C, GridX: 6, GridY: -3}
	cellA := (&wireWriter{}).syncExterior(plugin, a).b
	cellB := (&wireWriter{}).syncExterior(plugin, b).b
	entriesOf := func(c *GameClient, cell []byte) []byte {
		answer := c.RequestWith(requestActorRosterSnapshot, cell)
		if answer.Kind != responseActorRosterSnapshot {
			t.Fatalf("roster request answered kind %d", answer.Kind)
		}
		return answer.Payload[len(cell)+8:] // past the cell and the revision
	}

	for _, removedFirst := range []bool{true, false} {
		s := startGameServer(t, 0)
		alice := DialGame(t, s.Addr, newKey(t))
		aliceID := alice.Join("alice")
		alice.MustSend(exteriorCellMessage(msgEnterCell, aliceID, plugin, a), okAck)
		bob := DialGame(t, s.Addr, newKey(t))
		bobID := bob.Join("bob")
		bob.MustSend(exteriorCellMessage(msgEnterCell, bobID, plugin, b), okAck)

		create := (&wireWriter{}).u64(1).str(plugin).u32(0xA0).raw(cellA).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
		created := alice.RequestWith(requestCreateActor, create)
		if created.Kind != responseCreatedReference || len(created.Payload) < 18 || created.Payload[8] != outcomeCreated {
			t.Fatalf("actor creation answered kind %d % x", created.Kind, created.Payload)
		}
		actor := created.Payload[9:]
		alice.MustSend(newMessage(reliableMagic, msgSeedActorRoster).raw(cellA).u64(0).u16(1).raw(rosterEntryOf(actor, 0)).b, okAck)

		removed := newMessage(reliableMagic, msgReportActorRosterChange).raw(cellA).u8(2).raw(actor).b
		listed := newMessage(reliableMagic, msgReportActorRosterChange).raw(cellB).u8(1).raw(rosterEntryOf(actor, 0)).b
		if removedFirst {
			alice.MustSend(removed, okAck)
			bob.MustSend(listed, okAck)
		} else {
			bob.MustSend(listed, okAck)
			alice.MustSend(removed, okAck)
		}
		want := append([]byte{1, 0}, rosterEntryOf(actor, 0)...)
		if got := entriesOf(bob, cellB); !bytes.Equal(got, want) {
			t.Fatalf("A let the actor go first: %v; B's roster holds % x, want % x", removedFirst, got, want)
		}
		if got := entriesOf(bob, cellA); !bytes.Equal(got, []byte{0, 0}) {
			t.Fatalf("A let the actor go first: %v; A's roster holds % x, want nothing", removedFirst, got)
		}

		carol := DialGame(t, s.Addr, newKey(t))
		carolID := carol.Join("carol")
		den := CellID{FormID: 0x7777}
		carol.MustSend(newMessage(reliableMagic, msgEnterCell).u64(carolID).cell(den).u8(1).syncInterior(plugin, den.FormID).b, okAck)
		foreign := newMessage(reliableMagic, msgReportActorRosterChange).syncInterior(plugin, den.FormID).u8(1).raw(rosterEntryOf(actor, 1)).b
		carol.MustSend(foreign, errorAck)
	}
}
