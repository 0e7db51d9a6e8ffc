package e2e

import (
	"bytes"
	"encoding/binary"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"testing"
)

// A player's id survives a crash: the join writes the save file before the
// player hears of it, so killing the server without warning loses nothing.
func TestVyrRestartKeepsPlayerIds(t *testing.T) {
	dir := t.TempDir()
	config := gameConfig(0)
	start := func() *Server {
		s := launchVyrServer(t, dir, config, "127.0.0.1:0")
		s.Addr = logField(s.WaitLogWithin("vyr server listening", startupLimit), "addr")
		t.Cleanup(func() {
			if t.Failed() {
				t.Logf("server output:\n%s", s.Output())
			}
		})
		return s
	}

	first := start()
	aliceKey := newKey(t)
	aliceID := DialGame(t, first.Addr, aliceKey).Join("alice")
	bobID := DialGame(t, first.Addr, newKey(t)).Join("bob")
	first.WaitLog("saved server save game")
	first.Kill(t)
	if _, err := os.Stat(filepath.Join(dir, "state", "server-save.vyrg")); err != nil {
		t.Fatalf("no save file after the joins: %v", err)
	}

	second := start()
	if line := second.Logged("loaded server save game"); logField(line, "path") == "" {
		t.Errorf("load line: %s", line)
	}
	if again := DialGame(t, second.Addr, aliceKey).Join("alice"); again != aliceID {
		t.Fatalf("after the restart alice is player %d, was %d", again, aliceID)
	}
	carolID := DialGame(t, second.Addr, newKey(t)).Join("carol")
	if carolID == aliceID || carolID == bobID {
		t.Fatalf("a new player got id %d, already held (alice %d, bob %d)", carolID, aliceID, bobID)
	}
}

// The save file and the log hold players' addresses, and the identity key
// signs for the server: under the usual umask (022) every one of them is
// readable by its owner only. A temporary save file left behind readable by
// all (by a crash of an older server) is made private before the save is
// written through it and renamed into place.
func TestVyrFilesHoldingAddressesAreOwnerOnly(t *testing.T) {
	old := syscall.Umask(0o022)
	t.Cleanup(func() { syscall.Umask(old) })
	dir := t.TempDir()
	if err := os.MkdirAll(filepath.Join(dir, "state"), 0o755); err != nil {
		t.Fatal(err)
	}
	leftover := filepath.Join(dir, "state", "server-save.tmp")
	if err := os.WriteFile(leftover, []byte("half a save"), 0o644); err != nil {
		t.Fatal(err)
	}
	s := launchListening(t, dir, gameConfig(0))
	logOutputOnFailure(t, s)
	DialGame(t, s.Addr, newKey(t)).Join("alice")
	s.WaitLog("saved server save game")

	for _, name := range []string{"state/server-save.vyrg", "logs/vyr-server.log", "server_identity"} {
		info, err := os.Stat(filepath.Join(dir, name))
		if err != nil {
			t.Errorf("%s: %v", name, err)
		} else if mode := info.Mode().Perm(); mode != 0o600 {
			t.Errorf("%s has mode %o, want 600", name, mode)
		}
	}
	if _, err := os.Stat(leftover); !os.IsNotExist(err) {
		t.Errorf("the temporary file is still there after the save (%v)", err)
	}
}

// launchListening starts a server on a free port in dir and waits until it
// listens.
func launchListening(t *testing.T, dir string, config string) *Server {
	s := launchVyrServer(t, dir, config, "127.0.0.1:0")
	s.Addr = logField(s.WaitLogWithin("vyr server listening", startupLimit), "addr")
	return s
}

// An accepted world mutation is on disk before its report is acknowledged,
// and the restarted server answers it for its cell.
func TestVyrRestartKeepsWorldMutations(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	config := gameConfig(0)
	start := func() *Server { return launchListening(t, dir, config) }

	first := start()
	aliceKey := newKey(t)
	alice := DialGame(t, first.Addr, aliceKey)
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck) // alice simulates the workshop
	mutation := openStateMutation(plugin, workshop.FormID, 0xC0, true)
	alice.MustSend(newMessage(reliableMagic, msgReportWorldMutation).raw(mutation).u64(0).b, okAck)
	asked := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	before := alice.RequestWith(requestWorldMutationsForCell, asked)
	first.Kill(t)

	second := start()
	again := DialGame(t, second.Addr, aliceKey)
	if id := again.Join("alice"); id != aliceID {
		t.Fatalf("after the restart alice is player %d, was %d", id, aliceID)
	}
	after := again.RequestWith(requestWorldMutationsForCell, asked)
	if after.Kind != responseWorldMutationsForCell || binary.LittleEndian.Uint16(after.Payload) != 1 ||
		!bytes.Equal(after.Payload, before.Payload) {
		t.Fatalf("after the restart the cell answers % x, before % x", after.Payload, before.Payload)
	}
}

// A burst of reports sent at once: each is acknowledged only once a save
// holding it is on disk, so killing the server right after the last
// acknowledgement loses none of them, and the burst costs far fewer saves
// than reports.
func TestVyrBurstOfReportsIsOnDiskWhenAcknowledged(t *testing.T) {
	const plugin = "Base.esm"
	const burst = 60
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	config := gameConfig(0)
	start := func() *Server { return launchListening(t, dir, config) }

	first := start()
	aliceKey := newKey(t)
	alice := DialGame(t, first.Addr, aliceKey)
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)
	savesBefore := strings.Count(first.Output(), "saved server save game")
	var wg sync.WaitGroup
	answers := make([]string, burst)
	failures := make([]error, burst)
	for i := 0; i < burst; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			mutation := openStateMutation(plugin, workshop.FormID, 0x1000+uint32(i), true)
			answer, err := Exchange(alice.Conn, newMessage(reliableMagic, msgReportWorldMutation).raw(mutation).u64(0).b)
			answers[i], failures[i] = string(answer), err
		}(i)
	}
	wg.Wait()
	for i := range answers {
		if failures[i] != nil || answers[i] != okAck {
			t.Fatalf("report %d answered %q (%v)", i, answers[i], failures[i])
		}
	}
	first.Kill(t)
	if saves := strings.Count(first.Output(), "saved server save game") - savesBefore; saves >= burst/2 {
		t.Errorf("%d reports sent at once cost %d saves", burst, saves)
	}

	second := start()
	again := DialGame(t, second.Addr, aliceKey)
	again.Join("alice")
	asked := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	after := again.RequestWith(requestWorldMutationsForCell, asked)
	if after.Kind != responseWorldMutationsForCell || binary.LittleEndian.Uint16(after.Payload) != burst {
		t.Fatalf("after the restart the cell answers %d records, want %d", binary.LittleEndian.Uint16(after.Payload), burst)
	}
}
