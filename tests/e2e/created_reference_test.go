package e2e

import (
	"bytes"
	"encoding/binary"
	"strings"
	"testing"
	"time"
)

// Wire kinds of the reference-creation road.
const (
	requestCreateWorldReference = 6
	responseCreatedReference    = 6
	referenceServerCreated      = 2
	outcomeCreated              = 1
	outcomeReplayed             = 2
)

// A world reference creation request: operation id, base, cell, position,
// rotation, count, no mods and no workshop.
func createWorldReferencePayload(operation uint64, plugin string, baseForm, cellForm uint32) []byte {
	w := (&wireWriter{}).u64(operation).str(plugin).u32(baseForm).syncInterior(plugin, cellForm)
	w.vec3(Vec3{1, 2, 3}).vec3(Vec3{0, 0.5, 0}).u32(1)
	return w.u16(0).u8(0).b
}

// The lines the server logs up to and including the next line with this
// message.
func (s *Server) linesUntil(message string) []string {
	s.t.Helper()
	var lines []string
	deadline := time.After(10 * time.Second)
	for {
		select {
		case line, ok := <-s.lines:
			if !ok {
				s.t.Fatalf("server output ended while waiting for %q", message)
			}
			lines = append(lines, line)
			if logMessage(line) == message {
				return lines
			}
		case <-deadline:
			s.t.Fatalf("no log line %q within 10s", message)
		}
	}
}

// A player creates a world reference: it is answered with a fresh
// server-created id, the other player in the cell hears of it, and the save
// is written before the answer. The same operation id again gets the same
// reference as a replay and writes nothing; an unknown cell is rejected.
func TestVyrWorldReferenceIsCreatedOnceAndSaved(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	s, alice, bob, _, _ := twoInCell(t, workshop, plugin)

	create := createWorldReferencePayload(7, plugin, 0x55, workshop.FormID)
	resp := alice.RequestWith(requestCreateWorldReference, create)
	reference := (&wireWriter{}).u8(referenceServerCreated).u64(1).syncInterior(plugin, workshop.FormID).str(plugin).u32(0x55).b
	want := (&wireWriter{}).u64(7).u8(outcomeCreated).raw(reference).b
	if resp.Kind != responseCreatedReference || !bytes.Equal(resp.Payload, want) {
		t.Fatalf("created: kind %d % x, want kind %d % x", resp.Kind, resp.Payload, responseCreatedReference, want)
	}
	// The peer hears of it; the record names the new reference.
	applied := bob.WaitEvent(evWorldMutationApplied, nil)
	if !bytes.Contains(applied.Payload, reference) {
		t.Errorf("applied record % x does not name % x", applied.Payload, reference)
	}
	// The save is written after the creation and before the answer.
	s.linesUntil("world reference created")
	var saved bool
	for _, line := range s.linesUntil("answered client request") {
		if logMessage(line) == "saved server save game" {
			saved = true
		}
	}
	if !saved {
		t.Errorf("no save between the creation and its answer")
	}

	again := alice.RequestWith(requestCreateWorldReference, create)
	wantAgain := (&wireWriter{}).u64(7).u8(outcomeReplayed).raw(reference).b
	if again.Kind != responseCreatedReference || !bytes.Equal(again.Payload, wantAgain) {
		t.Fatalf("replayed: kind %d % x, want % x", again.Kind, again.Payload, wantAgain)
	}
	for _, line := range s.linesUntil("answered client request") {
		if msg := logMessage(line); msg == "saved server save game" || msg == "world reference created" {
			t.Errorf("a replay logged %q", msg)
		}
	}

	unknown := alice.RequestWith(requestCreateWorldReference, createWorldReferencePayload(8, plugin, 0x55, 0x999))
	// Status byte 4 on the wire: the unknown-cell status 3, plus one.
	wantRejected := (&wireWriter{}).u8(4).str("UnknownCell").b
	if unknown.Kind != responseRejected || !bytes.Equal(unknown.Payload, wantRejected) {
		t.Fatalf("unknown cell: kind %d % x, want kind %d % x", unknown.Kind, unknown.Payload, responseRejected, wantRejected)
	}
	if line := s.WaitLog("rejected world reference create"); !strings.Contains(line, "UnknownCell") {
		t.Errorf("rejection line: %s", line)
	}
}

// A creation is saved before its answer is sent, and its answer with it: a
// game whose answer a kill lost retries after the restart with the same
// operation id and is told the id it was given, as a replay, for a world
// object and an actor alike. No second reference is made (the cell records
// one creation) and a new operation takes the next id.
func TestVyrCreationRetriedAfterAKillGetsItsFirstAnswer(t *testing.T) {
	const plugin = "Base.esm"
	const requestCreateActorReference = 9
	workshop := CellID{FormID: 0x100}
	dir := t.TempDir()
	config := gameConfig(0)
	start := func() *Server {
		s := launchListening(t, dir, config)
		t.Cleanup(func() {
			if t.Failed() {
				t.Logf("server output:\n%s", s.Output())
			}
		})
		return s
	}
	reference := func(id uint64, base uint32) []byte {
		return (&wireWriter{}).u8(referenceServerCreated).u64(id).syncInterior(plugin, workshop.FormID).str(plugin).u32(base).b
	}
	answer := func(c *GameClient, kind uint8, operation uint64, base uint32) []byte {
		t.Helper()
		payload := createWorldReferencePayload(operation, plugin, base, workshop.FormID)
		if kind == requestCreateActorReference { // no mods and no workshop
			payload = payload[:len(payload)-3]
		}
		resp := c.RequestWith(kind, payload)
		if resp.Kind != responseCreatedReference {
			t.Fatalf("operation %d: kind %d % x", operation, resp.Kind, resp.Payload)
		}
		return resp.Payload
	}
	want := func(operation uint64, outcome uint8, id uint64, base uint32) []byte {
		return (&wireWriter{}).u64(operation).u8(outcome).raw(reference(id, base)).b
	}

	first := start()
	key := newKey(t)
	alice := DialGame(t, first.Addr, key)
	aliceID := alice.Join("alice")
	alice.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck) // alice simulates the workshop
	if got := answer(alice, requestCreateWorldReference, 7, 0x55); !bytes.Equal(got, want(7, outcomeCreated, 1, 0x55)) {
		t.Fatalf("world object: % x", got)
	}
	if got := answer(alice, requestCreateActorReference, 8, 0x66); !bytes.Equal(got, want(8, outcomeCreated, 2, 0x66)) {
		t.Fatalf("actor: % x", got)
	}
	first.Kill(t)

	second := start()
	again := DialGame(t, second.Addr, key)
	if id := again.Join("alice"); id != aliceID {
		t.Fatalf("after the restart alice is player %d, was %d", id, aliceID)
	}
	again.MustSend(enterCellWithSyncMessage(aliceID, workshop, plugin), okAck)
	if got := answer(again, requestCreateWorldReference, 7, 0x55); !bytes.Equal(got, want(7, outcomeReplayed, 1, 0x55)) {
		t.Errorf("world object retried: % x, want % x", got, want(7, outcomeReplayed, 1, 0x55))
	}
	if got := answer(again, requestCreateActorReference, 8, 0x66); !bytes.Equal(got, want(8, outcomeReplayed, 2, 0x66)) {
		t.Errorf("actor retried: % x, want % x", got, want(8, outcomeReplayed, 2, 0x66))
	}
	records := again.RequestWith(requestWorldMutationsForCell, (&wireWriter{}).syncInterior(plugin, workshop.FormID).b)
	if records.Kind != responseWorldMutationsForCell || binary.LittleEndian.Uint16(records.Payload) != 1 {
		t.Errorf("the workshop holds % x, want one creation", records.Payload)
	}
	if got := answer(again, requestCreateWorldReference, 9, 0x55); !bytes.Equal(got, want(9, outcomeCreated, 3, 0x55)) {
		t.Errorf("a new operation: % x, want % x", got, want(9, outcomeCreated, 3, 0x55))
	}
}
