package e2e

import (
	"bytes"
	"testing"
)

// Wire kinds of the container and actor roster roads.
const (
	requestContainerSnapshot      = 3
	requestContainerTransaction   = 4
	requestSeedContainerSnapshot  = 5
	requestActorRosterSnapshot    = 7
	responseContainerSnapshot     = 3
	responseContainerTransaction  = 4
	responseSeedContainerSnapshot = 5
	responseActorRosterSnapshot   = 7
	evContainerSnapshotUpdated    = 18
	evActorRosterChanged          = 19
	msgSeedActorRoster            = 17
	msgReportActorRosterChange    = 18
	containerStaticReference      = 1
	transferTake                  = 1
	seedAccepted                  = 1
	transactionCommitted          = 1
	transactionStaleRevision      = 2
)

// A container snapshot of a placed container holding `count` of one item
// without mods.
func containerSnapshot(container []byte, revision uint64, plugin string, item uint32, count uint32) []byte {
	w := (&wireWriter{}).raw(container).u64(revision)
	if count == 0 {
		return w.u16(0).b
	}
	return w.u16(1).str(plugin).u32(item).u16(0).u32(count).b
}

// Alice seeds a chest in the cell both stand in and Bob takes from it: each
// answer carries the new contents, the other player hears of them, the save
// is written before the answer, and a snapshot request answers what is
// stored. A stale transaction changes nothing and writes nothing. After a
// restart the chest holds the same contents.
func TestVyrContainerSeedTransactionAndSnapshot(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	start := func() *Server {
		s := launchVyrServer(t, dir, gameConfig(0), "127.0.0.1:0")
		s.Addr = logField(s.WaitLogWithin("vyr server listening", startupLimit), "addr")
		return s
	}
	s := start()
	aliceKey := newKey(t)
	alice := DialGame(t, s.Addr, aliceKey)
	bobKey := newKey(t)
	bob := DialGame(t, s.Addr, bobKey)
	aliceID := alice.Join("alice")
	bobID := bob.Join("bob")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)
	bob.MustSend(enterCellWithSyncMessage(bobID, workshop, plugin), okAck)

	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(plugin, 0xC1, workshop.FormID)).b
	seeded := alice.RequestWith(requestSeedContainerSnapshot, containerSnapshot(chest, 0, plugin, 0x1, 3))
	wantSeeded := containerSnapshot(chest, 1, plugin, 0x1, 3)
	if seeded.Kind != responseSeedContainerSnapshot || !bytes.Equal(seeded.Payload, append([]byte{seedAccepted}, wantSeeded...)) {
		t.Fatalf("seed answer kind %d % x, want status %d and % x", seeded.Kind, seeded.Payload, seedAccepted, wantSeeded)
	}
	if got := bob.WaitEvent(evContainerSnapshotUpdated, nil); !bytes.Equal(got.Payload, wantSeeded) {
		t.Fatalf("bob heard of the seed as % x, want % x", got.Payload, wantSeeded)
	}

	take := (&wireWriter{}).u64(7).raw(chest).u64(1).u8(transferTake).str(plugin).u32(0x1).u16(0).u32(2).b
	s.linesUntil("answered client request")
	taken := bob.RequestWith(requestContainerTransaction, take)
	wantTaken := containerSnapshot(chest, 2, plugin, 0x1, 1)
	if taken.Kind != responseContainerTransaction ||
		!bytes.Equal(taken.Payload, append((&wireWriter{}).u64(7).u8(transactionCommitted).b, wantTaken...)) {
		t.Fatalf("transaction answer kind %d % x, want committed % x", taken.Kind, taken.Payload, wantTaken)
	}
	if got := alice.WaitEvent(evContainerSnapshotUpdated, func(ev ServerEvent) bool {
		return bytes.Equal(ev.Payload, wantTaken)
	}); got.CellDomain != nil {
		t.Errorf("container update in a cell domain")
	}
	var saved bool
	for _, line := range s.linesUntil("answered client request") {
		if logMessage(line) == "saved server save game" {
			saved = true
		}
	}
	if !saved {
		t.Errorf("no save between the transaction and its answer")
	}

	stale := (&wireWriter{}).u64(8).raw(chest).u64(0).u8(transferTake).str(plugin).u32(0x1).u16(0).u32(1).b
	refused := bob.RequestWith(requestContainerTransaction, stale)
	if refused.Kind != responseContainerTransaction ||
		!bytes.Equal(refused.Payload, append((&wireWriter{}).u64(8).u8(transactionStaleRevision).b, wantTaken...)) {
		t.Fatalf("stale answer % x", refused.Payload)
	}
	for _, line := range s.linesUntil("answered client request") {
		if logMessage(line) == "saved server save game" {
			t.Errorf("a refused transaction was saved")
		}
	}

	snapshot := alice.RequestWith(requestContainerSnapshot, chest)
	if snapshot.Kind != responseContainerSnapshot || !bytes.Equal(snapshot.Payload, wantTaken) {
		t.Fatalf("snapshot answer kind %d % x, want % x", snapshot.Kind, snapshot.Payload, wantTaken)
	}

	s.Kill(t)
	second := start()
	again := DialGame(t, second.Addr, aliceKey)
	again.Join("alice")
	if after := again.RequestWith(requestContainerSnapshot, chest); !bytes.Equal(after.Payload, wantTaken) {
		t.Fatalf("after the restart the chest answers % x, want % x", after.Payload, wantTaken)
	}
	// Bob's answered operation is remembered across the restart.
	bobAgain := DialGame(t, second.Addr, bobKey)
	bobAgain.Join("bob")
	if replay := bobAgain.RequestWith(requestContainerTransaction, take); !bytes.Equal(replay.Payload, taken.Payload) {
		t.Fatalf("bob's repeated transaction after the restart answers % x, want % x", replay.Payload, taken.Payload)
	}
}

// One actor of a roster: a placed reference with the given life state, no
// combat target, equipment, seat, roll traits or group targets.
func rosterEntry(plugin string, cellForm, form uint32, lifeState byte) []byte {
	w := (&wireWriter{}).raw(placedReference(plugin, form, cellForm)).str(plugin).u32(0x55)
	w.vec3(Vec3{1, 2, 3}).vec3(Vec3{0, 0, 0}).u8(lifeState)
	w.u8(1).u8(0).u32(0).f32(50).f32(100).f32(0) // no target, no equipment, limbs, condition
	return w.u8(0).u8(0).u8(0).b                 // no seat, no roll traits, no group targets
}

// The cell's simulator seeds its roster; the other player asks for it and
// gets it back, hears of a death as a cell event, and a report that would
// revive the dead actor goes back to the simulator carrying the dead entry.
func TestVyrActorRosterSeedChangeAndRequest(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	_, alice, bob, _, _ := twoInCell(t, workshop, plugin)
	cell := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	living := rosterEntry(plugin, workshop.FormID, 0xA1, 0)
	dead := rosterEntry(plugin, workshop.FormID, 0xA1, 1)

	seed := newMessage(reliableMagic, msgSeedActorRoster).raw(cell).u64(0).u16(1).raw(living).b
	alice.MustSend(seed, okAck)
	// Bob is not the simulator: his seed is refused.
	bob.MustSend(seed, errorAck)

	roster := bob.RequestWith(requestActorRosterSnapshot, cell)
	want := (&wireWriter{}).raw(cell).u64(1).u16(1).raw(living).b
	if roster.Kind != responseActorRosterSnapshot || !bytes.Equal(roster.Payload, want) {
		t.Fatalf("roster answer kind %d % x, want % x", roster.Kind, roster.Payload, want)
	}

	alice.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(cell).u8(1).raw(dead).b, okAck)
	wantChanged := (&wireWriter{}).raw(cell).u64(2).u8(1).raw(dead).b
	changed := bob.WaitEvent(evActorRosterChanged, nil)
	if changed.CellDomain == nil || changed.CellDomain.FormID != workshop.FormID || !bytes.Equal(changed.Payload, wantChanged) {
		t.Fatalf("bob heard % x in %v, want % x in the workshop", changed.Payload, changed.CellDomain, wantChanged)
	}

	alice.MustSend(newMessage(reliableMagic, msgReportActorRosterChange).raw(cell).u8(1).raw(living).b, okAck)
	corrected := alice.WaitEvent(evActorRosterChanged, nil)
	if !bytes.Equal(corrected.Payload, wantChanged) {
		t.Fatalf("alice was corrected with % x, want the dead entry % x", corrected.Payload, wantChanged)
	}
}
