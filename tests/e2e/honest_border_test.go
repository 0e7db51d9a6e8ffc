package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"testing"
)

// Honest play across cell borders: grabs over a seamless exterior border,
// objects carried through doors and found where they were dropped (after a
// restart too), and actors walking into a neighbouring exterior cell that
// no game loaded. A game that only loads a cell reaches nothing in it: it
// neither grabs, moves, changes, builds nor knocks anything there.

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

// A carrier simulating interior A picks a crate up and walks on through B
// into C, which the keeper simulates, with no carried movement reaching the
// server on the way (a vestibule or two load doors back to back give its
// game no frame to send one). It drops the crate in C and reports it at
// rest there: the crate lies in C, so the keeper's at-rest transform of it
// reaches the carrier, and the keeper's grab of it counts.
func TestVyrObjectCarriedThroughTwoDoorsLiesWhereItWasDropped(t *testing.T) {
	const plugin = "Base.esm"
	a, b, c := CellID{FormID: 0x510}, CellID{FormID: 0x511}, CellID{FormID: 0x512}
	crate := placedReference(plugin, 0xC0, a.FormID)
	s := startGameServer(t, 0)
	join := func(name string, cell CellID) (*GameClient, uint64) {
		c := DialGame(t, s.Addr, newKey(t))
		id := c.Join(name)
		c.MustSend(enterCellWithSyncMessage(id, cell, plugin), okAck)
		return c, id
	}
	keeper, keeperID := join("keeper", c)
	carrier, carrierID := join("carrier", a)

	carrier.MustSend(grabMessage(crate), okAck)
	carrier.MustSend(enterCellWithSyncMessage(carrierID, b, plugin), okAck)
	carrier.MustSend(enterCellWithSyncMessage(carrierID, c, plugin), okAck)
	carrier.MustSend(releaseMessage(crate), okAck)
	thrown := objectTransformDatagram(carrierID, crate, plugin, c.FormID, Vec3{4, 5, 0}, true)
	carrier.SendDatagram(thrown)
	// The thrower's last word reaches the keeper, who stands beside it; from
	// then on the crate is nobody's throw.
	if got := keeper.WaitDatagram(datagramObjectTransform); !bytes.Equal(got, thrown) {
		t.Fatalf("the keeper got % x, want the carrier's at-rest transform % x", got, thrown)
	}

	rest := objectTransformDatagram(keeperID, crate, plugin, c.FormID, Vec3{6, 5, 0}, true)
	keeper.SendDatagram(rest)
	if got := carrier.WaitDatagram(datagramObjectTransform); !bytes.Equal(got, rest) {
		t.Fatalf("the carrier got % x, want the keeper's at-rest transform % x", got, rest)
	}
	keeper.MustSend(grabMessage(crate), okAck)
	if got := carrier.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != keeperID {
		t.Fatalf("the carrier heard of a grab by %d, want the keeper's (%d)", got.Player(), keeperID)
	}
}

// joinWithWorkshopLoaded has Alice stand in the workshop (her game
// simulates it), Bob beside her, and Mallory in a made-up interior of its
// own with the workshop loaded, as a game that loads a cell it never
// enters.
func joinWithWorkshopLoaded(t *testing.T, plugin string, workshop CellID) (s *Server, alice, bob, mallory *GameClient, ids [3]uint64) {
	den := CellID{FormID: 0x9100}
	s = startGameServer(t, 0)
	clients := make([]*GameClient, 3)
	for i, name := range []string{"alice", "bob", "mallory"} {
		clients[i] = DialGame(t, s.Addr, newKey(t))
		ids[i] = clients[i].Join(name)
	}
	clients[0].MustSend(enterCellWithSyncMessage(ids[0], workshop, plugin), okAck)
	clients[1].MustSend(enterCellWithSyncMessage(ids[1], workshop, plugin), okAck)
	clients[2].MustSend(enterCellWithSyncMessage(ids[2], den, "Den.esp"), okAck)
	clients[2].MustSend(newMessage(reliableMagic, msgLoadSimulationCell).u64(ids[2]).cell(workshop).u8(1).
		syncInterior(plugin, workshop.FormID).b, okAck)
	return s, clients[0], clients[1], clients[2], ids
}

// Loading a cell is not reaching it: Mallory's grab of the workshop's crate
// is refused naming Mallory, and the carried movement it sends after moves
// nothing. Alice, standing in the workshop, picks the crate up, and
// Mallory, loading the workshop, hears of that.
func TestVyrAGrabFromACellOnlyLoadedIsRefused(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x500}
	crate := placedReference(plugin, 0xC0, workshop.FormID)
	_, alice, _, mallory, ids := joinWithWorkshopLoaded(t, plugin, workshop)
	aliceID, malloryID := ids[0], ids[2]

	mallory.MustSend(grabMessage(crate), okAck)
	if got := mallory.WaitEvent(evHeldObjectGrabRejected, nil); !bytes.Equal(got.Payload, grabRejectedNaming(crate, malloryID)) {
		t.Fatalf("mallory's grab was answered % x, want a refusal naming mallory", got.Payload)
	}
	for seq := uint32(1); seq <= 3; seq++ {
		mallory.SendDatagram(heldObjectMovedDatagram(malloryID, crate, seq, Vec3{9999, 9999, 9999}))
	}
	alice.MustSend(grabMessage(crate), okAck)
	if got := mallory.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != aliceID {
		t.Fatalf("mallory heard of a grab by %d, want alice's (%d)", got.Player(), aliceID)
	}
}

// waitTransformHandled waits for the line the server logs on taking in an
// object transform from `authority`, whether it counted or not.
func waitTransformHandled(s *Server, authority uint64) {
	s.t.Helper()
	for {
		line := s.WaitLine("")
		switch logMessage(line) {
		case "object transform dropped: sender does not own this object",
			"object current cell updated from authority transform":
			if logField(line, "authority") == fmt.Sprint(authority) {
				return
			}
		}
	}
}

// Mallory reports the workshop's crate, and a lamp Alice placed there, at
// rest in its own made-up cell. Neither moves: loading a cell is not
// reaching it, and an object rolls over an exterior border, not through a
// door. Alice's at-rest transform of each still reaches Bob beside her, and
// her grab of each counts.
func TestVyrAMoveFromACellOnlyLoadedIsDropped(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x500}
	s, alice, bob, mallory, ids := joinWithWorkshopLoaded(t, plugin, workshop)
	aliceID, malloryID := ids[0], ids[2]
	created := alice.RequestWith(requestCreateWorldReference, createWorldReferencePayload(1, plugin, 0x55, workshop.FormID))
	if created.Kind != responseCreatedReference || len(created.Payload) < 10 || created.Payload[8] != outcomeCreated {
		t.Fatalf("lamp creation answered kind %d % x", created.Kind, created.Payload)
	}
	objects := []struct {
		name      string
		reference []byte
	}{
		{"the placed crate", placedReference(plugin, 0xC0, workshop.FormID)},
		{"the created lamp", created.Payload[9:]},
	}

	for _, o := range objects {
		name, object := o.name, o.reference
		mallory.SendDatagram(objectTransformDatagram(malloryID, object, "Den.esp", 0x9100, Vec3{1, 1, 1}, true))
		waitTransformHandled(s, malloryID)
		rest := objectTransformDatagram(aliceID, object, plugin, workshop.FormID, Vec3{2, 2, 2}, true)
		alice.SendDatagram(rest)
		if got := bob.WaitDatagram(datagramObjectTransform); !bytes.Equal(got, rest) {
			t.Fatalf("%s: bob got % x, want alice's at-rest transform % x", name, got, rest)
		}
		alice.MustSend(grabMessage(object), okAck)
		if got := bob.WaitEvent(evRemoteHeldObjectGrabbed, nil); got.Player() != aliceID {
			t.Fatalf("%s: bob heard of a grab by %d, want alice's (%d)", name, got.Player(), aliceID)
		}
	}
}

// The wire kinds of a knock: the message a game sends, and the event that
// asks the cell's simulator to simulate it.
const (
	msgReportObjectDisturbed    = 15
	evSimulateObjectDisturbance = 22
)

// knockMessage reports a push of `reference`, lying in the interior `cell`.
func knockMessage(reference []byte, plugin string, cell uint32) []byte {
	disturbance := (&wireWriter{}).raw(reference).syncInterior(plugin, cell).vec3(Vec3{1, 2, 3}).vec3(Vec3{0, 0, 1}).b
	return newMessage(reliableMagic, msgReportObjectDisturbed).raw(disturbance).b
}

// Mallory, loading the workshop from its made-up den, opens the workshop's
// door, builds a lamp there and knocks its crate: the report gets "vyr/1
// error", the creation status 3 naming Mallory, and the knock goes nowhere.
// Bob, standing beside Alice, knocks the crate too: the first knock Alice's
// game is asked to simulate is Bob's, and the workshop holds no record.
func TestVyrAReportBuildOrKnockFromACellOnlyLoadedIsRefused(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x500}
	crate := placedReference(plugin, 0xC0, workshop.FormID)
	_, alice, bob, mallory, ids := joinWithWorkshopLoaded(t, plugin, workshop)
	bobID, malloryID := ids[1], ids[2]

	mallory.MustSend(worldReport(openStateMutation(plugin, workshop.FormID, 0xD00, true), 0), errorAck)
	built := mallory.RequestWith(requestCreateWorldReference, createWorldReferencePayload(1, plugin, 0x55, workshop.FormID))
	wantRejected := (&wireWriter{}).u8(3).str(fmt.Sprintf("PlayerNotInCell(%d)", malloryID)).b
	if built.Kind != responseRejected || !bytes.Equal(built.Payload, wantRejected) {
		t.Fatalf("mallory's build answered kind %d % x, want kind %d % x", built.Kind, built.Payload, responseRejected, wantRejected)
	}
	mallory.MustSend(knockMessage(crate, plugin, workshop.FormID), okAck)
	bob.MustSend(knockMessage(crate, plugin, workshop.FormID), okAck)
	if got := alice.WaitEvent(evSimulateObjectDisturbance, nil); got.Player() != bobID {
		t.Fatalf("alice was asked to simulate a knock by %d, want bob's (%d)", got.Player(), bobID)
	}
	asked := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	if resp := alice.RequestWith(requestWorldMutationsForCell, asked); resp.Kind != responseWorldMutationsForCell ||
		binary.LittleEndian.Uint16(resp.Payload) != 0 {
		t.Fatalf("the workshop's records: kind %d % x, want none", resp.Kind, resp.Payload)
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
