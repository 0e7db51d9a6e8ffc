package e2e

import (
	"bytes"
	"encoding/binary"
	"strings"
	"testing"
	"time"
)

// While the save file cannot be written (a directory sits where its
// temporary file goes), an accepted world report is not acknowledged: its
// stream stays open, the failure is logged once, and the write is retried.
// Once the directory is gone the retry succeeds and the report is answered
// "ok"; a kill right after loses nothing that was acknowledged.
func TestVyrFailedSaveIsAcknowledgedOnlyOnceAWriteSucceeds(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	config := gameConfig(0)
	start := func() *Server { return launchListening(t, dir, config) }

	first := start()
	logOutputOnFailure(t, first)
	aliceKey := newKey(t)
	alice := DialGame(t, first.Addr, aliceKey)
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)

	unblock := blockSaves(t, dir)
	type answer struct {
		text string
		err  error
	}
	answered := make(chan answer, 1)
	go func() {
		mutation := openStateMutation(plugin, workshop.FormID, 0xC0, true)
		bytes, err := Exchange(alice.Conn, newMessage(reliableMagic, msgReportWorldMutation).raw(mutation).u64(0).b)
		answered <- answer{string(bytes), err}
	}()
	first.WaitLog("failed to write server save game")
	select {
	case a := <-answered:
		t.Fatalf("the report was answered %q (%v) while its save could not be written", a.text, a.err)
	case <-time.After(1500 * time.Millisecond):
	}

	unblock()
	select {
	case a := <-answered:
		if a.err != nil || a.text != okAck {
			t.Fatalf("after the disk came back the report was answered %q (%v)", a.text, a.err)
		}
	case <-time.After(30 * time.Second):
		t.Fatal("no answer after the disk came back")
	}
	first.WaitLog("server save game written again after failed attempts")
	// One warning for the streak, however many attempts failed.
	warnings := 0
	for _, line := range strings.Split(first.Output(), "\n") {
		if logMessage(line) == "failed to write server save game" && strings.Contains(line, "WARN") {
			warnings++
		}
	}
	if warnings != 1 {
		t.Errorf("the failure was warned about %d times, want once", warnings)
	}
	first.Kill(t)

	second := start()
	again := DialGame(t, second.Addr, aliceKey)
	again.Join("alice")
	asked := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	after := again.RequestWith(requestWorldMutationsForCell, asked)
	if after.Kind != responseWorldMutationsForCell || binary.LittleEndian.Uint16(after.Payload) != 1 {
		t.Fatalf("after the restart the cell answers % x, want the acknowledged record", after.Payload)
	}
}

// A client that leaves while its change waits for a broken disk is told
// nothing, but the change stays and goes into the next write: once that
// write succeeds its peer hears of it, and not before.
func TestVyrChangeOfALeftClientReachesItsPeersOnceSaved(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	s := launchListening(t, dir, gameConfig(0))
	logOutputOnFailure(t, s)
	alice := DialGame(t, s.Addr, newKey(t))
	bob := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bobID := bob.Join("bob")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)
	bob.MustSend(enterCellWithSyncMessage(bobID, workshop, plugin), okAck)

	unblock := blockSaves(t, dir)
	go func() {
		mutation := openStateMutation(plugin, workshop.FormID, 0xC0, true)
		_, _ = Exchange(alice.Conn, newMessage(reliableMagic, msgReportWorldMutation).raw(mutation).u64(0).b)
	}()
	s.WaitLog("failed to write server save game")
	_ = alice.Conn.CloseWithError(0, "gone")
	s.WaitLog("client disconnected")
	// The connection's end wakes its waiting stream, which gives up at once.
	quiet := time.After(500 * time.Millisecond)
	for waiting := true; waiting; {
		select {
		case ev := <-bob.Events:
			if ev.Kind == evWorldMutationApplied {
				t.Fatal("the peer heard of the change before it was saved")
			}
		case <-quiet:
			waiting = false
		}
	}

	unblock()
	applied := bob.WaitEvent(evWorldMutationApplied, nil)
	if reporter := binary.LittleEndian.Uint64(applied.Payload[len(applied.Payload)-24:]); reporter != aliceID {
		t.Errorf("the applied record names reporter %d, want %d", reporter, aliceID)
	}
}

// A container take waits for its save like a report: while the save file
// cannot be written the peer standing at the chest hears nothing of it, so
// when a kill then loses the take, nobody was told of contents the chest no
// longer has after the restart.
func TestVyrContainerTakeReachesPeersOnlyOnceSaved(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	start := func() *Server { return launchListening(t, dir, gameConfig(0)) }
	first := start()
	logOutputOnFailure(t, first)
	aliceKey := newKey(t)
	alice := DialGame(t, first.Addr, aliceKey)
	bob := DialGame(t, first.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bobID := bob.Join("bob")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)
	bob.MustSend(enterCellWithSyncMessage(bobID, workshop, plugin), okAck)

	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(plugin, 0xC1, workshop.FormID)).b
	seeded := containerSnapshot(chest, 1, plugin, 0x1, 3)
	alice.RequestWith(requestSeedContainerSnapshot, containerSnapshot(chest, 0, plugin, 0x1, 3))
	alice.WaitEvent(evContainerSnapshotUpdated, nil)
	bob.WaitEvent(evContainerSnapshotUpdated, nil)

	unblock := blockSaves(t, dir)
	go func() {
		take := (&wireWriter{}).u64(7).raw(chest).u64(1).u8(transferTake).str(plugin).u32(0x1).u16(0).u32(3).b
		_, _ = Exchange(bob.Conn, append(requestMessage(1, requestContainerTransaction), take...))
	}()
	first.WaitLog("failed to write server save game")
	quiet := time.After(1500 * time.Millisecond)
	for waiting := true; waiting; {
		select {
		case ev := <-alice.Events:
			if ev.Kind == evContainerSnapshotUpdated {
				t.Fatalf("the peer heard of the take (% x) before it was saved", ev.Payload)
			}
		case <-quiet:
			waiting = false
		}
	}
	first.Kill(t)
	unblock()

	second := start()
	again := DialGame(t, second.Addr, aliceKey)
	again.Join("alice")
	if after := again.RequestWith(requestContainerSnapshot, chest); !bytes.Equal(after.Payload, seeded) {
		t.Fatalf("after the restart the chest answers % x, want the seeded % x", after.Payload, seeded)
	}
}

// An actor creation is answered only once the save holds it: while the save
// file cannot be written the request waits, and after a kill and restart
// the next actor gets a new id, not the one already answered.
func TestVyrActorCreationIsAnsweredOnlyOnceSaved(t *testing.T) {
	const plugin = "Base.esm"
	cell := CellID{FormID: 0x100}
	dir := t.TempDir()
	config := gameConfig(0)
	first := launchListening(t, dir, config)
	logOutputOnFailure(t, first)
	key := newKey(t)
	alice := DialGame(t, first.Addr, key)
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, cell, plugin), okAck) // alone, so she simulates it
	create := func(operation uint64) []byte {
		return (&wireWriter{}).u64(operation).str(plugin).u32(0xA0).syncInterior(plugin, cell.FormID).
			vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	}
	createdID := func(resp ServerResponse) uint64 {
		t.Helper()
		if resp.Kind != responseCreatedReference || len(resp.Payload) < 18 || resp.Payload[8] != outcomeCreated {
			t.Fatalf("actor creation answered kind %d % x", resp.Kind, resp.Payload)
		}
		return binary.LittleEndian.Uint64(resp.Payload[10:18])
	}

	unblock := blockSaves(t, dir)
	type answer struct {
		bytes []byte
		err   error
	}
	answered := make(chan answer, 1)
	go func() {
		bytes, err := Exchange(alice.Conn, append(requestMessage(1000, requestCreateActor), create(1)...))
		answered <- answer{bytes, err}
	}()
	first.WaitLog("failed to write server save game")
	select {
	case a := <-answered:
		t.Fatalf("the creation was answered % x (%v) while its save could not be written", a.bytes, a.err)
	case <-time.After(1500 * time.Millisecond):
	}
	unblock()
	var id uint64
	select {
	case a := <-answered:
		resp, err := decodeResponse(a.bytes)
		if a.err != nil || err != nil {
			t.Fatalf("after the disk came back: % x (%v, %v)", a.bytes, a.err, err)
		}
		id = createdID(resp)
	case <-time.After(30 * time.Second):
		t.Fatal("no answer after the disk came back")
	}
	first.Kill(t)

	second := launchListening(t, dir, config)
	again := DialGame(t, second.Addr, key)
	againID := again.Join("alice")
	again.MustSend(enterCellWithSyncMessage(againID, cell, plugin), okAck)
	if next := createdID(again.RequestWith(requestCreateActor, create(2))); next <= id {
		t.Fatalf("after the restart a new actor got id %d, at or below the answered %d", next, id)
	}
}

// Prints the server's output when the test failed.
func logOutputOnFailure(t *testing.T, s *Server) {
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("server output:\n%s", s.Output())
		}
	})
}

// Makes every save of the server in dir fail until the returned function is
// called (blockSaveWrites).
func blockSaves(t *testing.T, dir string) (unblock func()) {
	t.Helper()
	unblockWrites, err := blockSaveWrites(dir)
	if err != nil {
		t.Fatal(err)
	}
	return func() {
		t.Helper()
		if err := unblockWrites(); err != nil {
			t.Fatal(err)
		}
	}
}

// A retry of a committed container transaction changed nothing: when its
// first answer is on disk it is answered at once, even while writes fail;
// when its first answer still waits for its save, the retry waits with it,
// and both are answered once a write succeeds, the put applied once.
func TestVyrRetryOfACommittedTransactionWaitsOnlyForItsFirstSave(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	s := launchListening(t, dir, gameConfig(0))
	logOutputOnFailure(t, s)
	alice := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(plugin, 0xC1, workshop.FormID)).b
	alice.RequestWith(requestSeedContainerSnapshot, containerSnapshot(chest, 0, plugin, 0x1, 3))
	put := func(operation, revision uint64) []byte {
		w := (&wireWriter{}).u64(operation).raw(chest).u64(revision).u8(transferPut).str(plugin).u32(0x1).u16(0).u32(1)
		return append(requestMessage(operation, requestContainerTransaction), w.b...)
	}
	committed := func(answer []byte, revision uint64) bool {
		resp, err := decodeResponse(answer)
		return err == nil && resp.Kind == responseContainerTransaction && len(resp.Payload) > 8 &&
			resp.Payload[8] == transactionCommitted && bytes.Contains(resp.Payload, containerSnapshot(chest, revision, plugin, 0x1, uint32(2+revision)))
	}
	if first, err := Exchange(alice.Conn, put(1, 1)); err != nil || !committed(first, 2) {
		t.Fatalf("the first put was answered % x (%v)", first, err)
	}

	unblock := blockSaves(t, dir)
	answers := make(chan []byte, 3)
	go func() {
		answer, _ := Exchange(alice.Conn, put(2, 2))
		answers <- answer
	}()
	s.WaitLog("failed to write server save game")
	// Saved before the disk broke: answered at once.
	if again, err := Exchange(alice.Conn, put(1, 1)); err != nil || !committed(again, 2) {
		t.Fatalf("the retry of a saved commit was answered % x (%v) while writes fail", again, err)
	}
	// Waiting for its save: the retry waits too.
	go func() {
		answer, _ := Exchange(alice.Conn, put(2, 2))
		answers <- answer
	}()
	select {
	case a := <-answers:
		t.Fatalf("a commit or its retry was answered % x before its save", a)
	case <-time.After(1500 * time.Millisecond):
	}
	unblock()
	for i := 0; i < 2; i++ {
		select {
		case a := <-answers:
			if !committed(a, 3) {
				t.Errorf("after the disk came back: % x, want committed at revision 3", a)
			}
		case <-time.After(30 * time.Second):
			t.Fatal("no answer after the disk came back")
		}
	}
	if got := alice.RequestWith(requestContainerSnapshot, chest); !bytes.Equal(got.Payload, containerSnapshot(chest, 3, plugin, 0x1, 5)) {
		t.Fatalf("the chest holds % x, want the two puts applied once each", got.Payload)
	}
}
