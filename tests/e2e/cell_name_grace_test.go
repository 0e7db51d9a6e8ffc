package e2e

import (
	"crypto/ed25519"
	"strings"
	"testing"
	"time"
)

// A lone honest player's hall, named by its portable id, and a griefer who
// names a made-up cell of its own by the hall's id while the player is away
// from the hall: the id stays with the hall for its grace, counted from the
// hall's last use, whether its player dropped its connection, is elsewhere
// or the server restarted meanwhile.

var (
	graceHall   = CellID{FormID: 0x7B01}
	graceMadeUp = CellID{FormID: 0x7B09}
)

// graceHallPlayer is the honest player of the hall and the settler it
// created there, with 20 items in its pockets.
type graceHallPlayer struct {
	client  *GameClient
	id      uint64
	settler []byte // the settler's `ReferenceIdentity`
	pockets []byte // the settler's pockets' `ContainerIdentity`
}

func graceSeed(container []byte, count uint32) []byte {
	return containerStack((&wireWriter{}).raw(container).u64(0).u16(1), 0xBEEF).u32(count).b
}

// settleGraceHall joins as the honest player, enters the hall under its id
// (so simulates it), creates a settler there with 20 items in its pockets
// and lists it in the hall's roster. Each answer comes once it is saved.
func settleGraceHall(t *testing.T, addr string, key ed25519.PrivateKey) graceHallPlayer {
	t.Helper()
	honest := DialGame(t, addr, key)
	id := honest.Join("honest")
	honest.MustSend(enterCellWithSyncMessage(id, graceHall, griefPlugin), okAck)
	create := (&wireWriter{}).u64(1).str(griefPlugin).u32(0xA0).syncInterior(griefPlugin, graceHall.FormID).
		vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	created := honest.RequestWith(requestCreateActor, create)
	if created.Kind != responseCreatedReference || len(created.Payload) < 18 || created.Payload[8] != outcomeCreated {
		t.Fatalf("settler creation answered kind %d % x", created.Kind, created.Payload)
	}
	settler := created.Payload[9:]
	pockets := (&wireWriter{}).u8(containerRuntimeRef).raw(settler[1:9]).b
	if seeded := honest.RequestWith(requestSeedContainerSnapshot, graceSeed(pockets, 20)); seeded.Kind != responseSeedContainerSnapshot ||
		seeded.Payload[0] != seedAccepted {
		t.Fatalf("the settler's pockets were seeded with kind %d % x", seeded.Kind, seeded.Payload)
	}
	honest.MustSend(rosterSeed(syncCell(graceHall.FormID), rosterEntryOf(settler, 0)), okAck)
	return graceHallPlayer{honest, id, settler, pockets}
}

// graceGriefer joins from another address and enters its made-up cell under
// the hall's id.
func graceGriefer(t *testing.T, addr string) *GameClient {
	t.Helper()
	griefer := dialGameFrom(t, "127.0.0.3", addr)
	id := griefer.Join("griefer")
	griefer.MustSend(newMessage(reliableMagic, msgEnterCell).u64(id).cell(graceMadeUp).u8(1).
		syncInterior(griefPlugin, graceHall.FormID).b, okAck)
	return griefer
}

// expectGriefersListingRefused: the griefer's roster seed and roster change
// listing the settler dead under the hall's id are refused.
func expectGriefersListingRefused(t *testing.T, griefer *GameClient, settler []byte) {
	t.Helper()
	cell := syncCell(graceHall.FormID)
	if answer := griefer.Send(rosterSeed(cell, rosterEntryOf(settler, 1))); answer != errorAck {
		t.Errorf("the griefer's roster seed listing the settler dead was answered %q", answer)
	}
	if answer := griefer.Send(rosterChange(cell, rosterUpserted, rosterEntryOf(settler, 1))); answer != errorAck {
		t.Errorf("the griefer's roster change listing the settler dead was answered %q", answer)
	}
}

// expectHallKept: back in the hall under its id, the honest player's roster
// seed, door report and chest seed are accepted, and the settler keeps its
// 20 items.
func expectHallKept(t *testing.T, honest graceHallPlayer) {
	t.Helper()
	c := honest.client
	if answer := c.Send(rosterSeed(syncCell(graceHall.FormID), rosterEntryOf(honest.settler, 0))); answer != okAck {
		t.Errorf("the honest roster seed back in the hall was answered %q", answer)
	}
	if answer := c.Send(worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, true), 0)); answer != okAck {
		t.Errorf("the honest door report back in the hall was answered %q", answer)
	}
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC4, graceHall.FormID)).b
	if seeded := c.RequestWith(requestSeedContainerSnapshot, graceSeed(chest, 3)); seeded.Kind != responseSeedContainerSnapshot ||
		seeded.Payload[0] != seedAccepted {
		t.Errorf("the honest chest seed back in the hall was answered kind %d % x", seeded.Kind, seeded.Payload)
	}
	snapshot := c.RequestWith(requestContainerSnapshot, honest.pockets)
	if snapshot.Kind != responseContainerSnapshot || itemCount(snapshot.Payload, len(honest.pockets), 0xBEEF) != 20 {
		t.Errorf("the settler's pockets answer kind %d % x, want 20 of the item", snapshot.Kind, snapshot.Payload)
	}
}

// The honest player's connection drops while a griefer waits under the
// hall's id; it joins again with the same key at once and enters its hall.
// A disconnect is not a departure: the hall keeps its id.
func TestVyrCellNameSurvivesADroppedConnection(t *testing.T) {
	s := startGameServer(t, 0)
	key := newKey(t)
	honest := settleGraceHall(t, s.Addr, key)
	griefer := graceGriefer(t, s.Addr)

	_ = honest.client.Conn.CloseWithError(0, "")
	s.WaitLog("player disconnected")
	rejoinGraceHall(t, s.Addr, key, &honest)
	expectHallKept(t, honest)
	expectGriefersListingRefused(t, griefer, honest.settler)
}

// The server is killed and started again from its save; the griefer is back
// first and names its made-up cell by the hall's id, then lists the settler
// dead under it. The save kept which cell the id named: the hall is in its
// grace, the griefer's listing is refused, and the honest player back after
// it finds its hall, its settler and the settler's 20 items.
func TestVyrCellNameSurvivesARestartWithTheGrieferBackFirst(t *testing.T) {
	dir := t.TempDir()
	config := gameConfig(0)
	first := launchListening(t, dir, config)
	logOutputOnFailure(t, first)
	key := newKey(t)
	honest := settleGraceHall(t, first.Addr, key)
	first.Kill(t)

	second := launchListening(t, dir, config)
	logOutputOnFailure(t, second)
	griefer := graceGriefer(t, second.Addr)
	expectGriefersListingRefused(t, griefer, honest.settler)

	rejoinGraceHall(t, second.Addr, key, &honest)
	expectHallKept(t, honest)
	expectGriefersListingRefused(t, griefer, honest.settler)
}

// The grace is ten minutes unless configured; a test cannot wait that long,
// so a server configured with a 3-second grace shows how it is counted: the
// honest player stays connected in another cell, and the hall's id goes to
// the griefer's waiting cell only once the hall has been out of use for the
// grace (the server counts whole seconds, so at least 2 s after the honest
// player left). Then the griefer's cell holds the id while it uses it and
// a grace after: the honest player back in the hall is refused under it,
// as the rule's price says.
func TestVyrCellNameGraceIsCountedWhileItsPlayerIsElsewhere(t *testing.T) {
	defaults := startGameServer(t, 0)
	if grace := logField(defaults.Logged("effective server configuration"), "cell_name_grace_secs"); grace != "600" {
		t.Errorf("the default grace is %q seconds, want 600", grace)
	}

	s, _ := StartVyrServer(t, gameConfig(0)+"\n[authority]\ncell_name_grace_secs = 3\n", "127.0.0.1:0")
	logOutputOnFailure(t, s)
	honest := settleGraceHall(t, s.Addr, newKey(t))
	graceGriefer(t, s.Addr)

	outside := CellID{Exterior: true, FormID: 0x3C, GridX: 4, GridY: 4}
	enterOutside := newMessage(reliableMagic, msgEnterCell).u64(honest.id).cell(outside).u8(1).
		syncExterior(griefPlugin, outside).b
	left := time.Now()
	honest.client.MustSend(enterOutside, okAck)
	// Waiting ids are handed over as the server handles a message; the
	// honest player's game repeats its entry outside, which changes nothing
	// else, until the hand-over is logged.
	const moved = "portable cell id moved to the cell of its oldest waiting report"
	for deadline := time.Now().Add(60 * time.Second); !strings.Contains(s.Output(), moved); {
		if time.Now().After(deadline) {
			t.Fatalf("no log line %q within 60 s", moved)
		}
		honest.client.MustSend(enterOutside, okAck)
		time.Sleep(100 * time.Millisecond)
	}
	if away := time.Since(left); away < 2*time.Second {
		t.Errorf("the hall's id moved %v after its player left, before its grace", away)
	}
	honest.client.MustSend(enterCellWithSyncMessage(honest.id, graceHall, griefPlugin), okAck)
	if answer := honest.client.Send(worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, true), 0)); answer != errorAck {
		t.Errorf("the door report in the hall, its id now the griefer's, was answered %q", answer)
	}
}

// rejoinGraceHall joins again with the honest player's key, as the same
// player, and walks back into the hall.
func rejoinGraceHall(t *testing.T, addr string, key ed25519.PrivateKey, honest *graceHallPlayer) {
	t.Helper()
	again := DialGame(t, addr, key)
	if id := again.Join("honest"); id != honest.id {
		t.Fatalf("joined again as player %d, was %d", id, honest.id)
	}
	again.MustSend(enterCellWithSyncMessage(honest.id, graceHall, griefPlugin), okAck)
	honest.client = again
}
