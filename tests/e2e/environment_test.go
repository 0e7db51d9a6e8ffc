package e2e

import (
	"bytes"
	"fmt"
	"strconv"
	"testing"
)

// Wire kinds of the weather-and-time road.
const (
	msgReportEnvironmentSnapshot = 20
	requestEnvironmentSnapshot   = 8
	responseEnvironmentSnapshot  = 8
	evApplyEnvironmentSnapshot   = 25
	scopeGlobalTime              = 1
)

// A game-time snapshot: scope, epoch, sequence, days, timescale, sky mode,
// a current weather, no outgoing weather, transition.
func globalTimeSnapshot(epoch, sequence uint64, days float32) []byte {
	w := (&wireWriter{}).u8(scopeGlobalTime).u64(epoch).u64(sequence).f32(days).f32(20).u8(0)
	return w.u8(1).str("Base.esm").u32(0x81A).u8(0).f32(0).b
}

// The first player simulates the game time; its report reaches the other
// player and is what the request for the scope answers afterwards.
func TestVyrEnvironmentSnapshotIsRelayedAndAnsweredForItsScope(t *testing.T) {
	s := startGameServer(t, 0)
	alice := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	// The assignment event may overtake the join's own events on its stream
	// and be passed over by Join; the log line names the lease as well.
	line := s.WaitLog("environment simulator assigned")
	if logField(line, "simulator") != fmt.Sprint(aliceID) || logField(line, "scope") != "global_time" {
		t.Fatalf("assignment line: %s", line)
	}
	epoch, err := strconv.ParseUint(logField(line, "lease_epoch"), 10, 64)
	if err != nil {
		t.Fatalf("assignment line: %s", line)
	}
	bob := DialGame(t, s.Addr, newKey(t))
	bob.Join("bob")

	asked := []byte{scopeGlobalTime}
	if resp := bob.RequestWith(requestEnvironmentSnapshot, asked); resp.Kind != responseEnvironmentSnapshot ||
		len(resp.Payload) != 0 {
		t.Fatalf("before any report: kind %d % x, want an empty answer", resp.Kind, resp.Payload)
	}

	snapshot := globalTimeSnapshot(epoch, 1, 12.5)
	alice.MustSend(newMessage(reliableMagic, msgReportEnvironmentSnapshot).raw(snapshot).b, okAck)
	applied := bob.WaitEvent(evApplyEnvironmentSnapshot, nil)
	if applied.CellDomain != nil || !bytes.Equal(applied.Payload, snapshot) {
		t.Fatalf("applied % x, want % x in the global domain", applied.Payload, snapshot)
	}

	resp := bob.RequestWith(requestEnvironmentSnapshot, asked)
	if resp.Kind != responseEnvironmentSnapshot || !bytes.Equal(resp.Payload, snapshot) {
		t.Fatalf("answered kind %d % x, want the reported snapshot % x", resp.Kind, resp.Payload, snapshot)
	}
	if line := s.WaitLog("environment snapshot accepted"); logField(line, "player_id") != fmt.Sprint(aliceID) ||
		logField(line, "target_count") != "1" {
		t.Errorf("accept line: %s", line)
	}
}
