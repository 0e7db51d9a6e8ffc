package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"testing"
)

// Wire kinds of the world-mutation road.
const (
	msgReportWorldMutation        = 10
	requestWorldMutationsForCell  = 2
	responseWorldMutationsForCell = 2
	evWorldMutationApplied        = 13
	worldMutationOpenStateChanged = 3
	referenceStaticPlaced         = 1
	cellKindInterior              = 1
)

func (w *wireWriter) syncInterior(plugin string, form uint32) *wireWriter {
	return w.u8(cellKindInterior).str(plugin).u32(form)
}

func enterCellWithSyncMessage(player uint64, cell CellID, plugin string) []byte {
	return newMessage(reliableMagic, msgEnterCell).u64(player).cell(cell).u8(1).syncInterior(plugin, cell.FormID).b
}

// An open-state change of a placed reference, filed under the cell the
// reference was placed in.
func openStateMutation(plugin string, cellForm, referenceForm uint32, open bool) []byte {
	w := &wireWriter{}
	w.syncInterior(plugin, cellForm)
	w.u8(referenceStaticPlaced).str(plugin).u32(referenceForm).syncInterior(plugin, cellForm).u8(0)
	flag := byte(0)
	if open {
		flag = 1
	}
	return w.u8(worldMutationOpenStateChanged).u8(flag).b
}

// RequestWith sends a request with its payload and decodes the response.
func (c *GameClient) RequestWith(kind byte, payload []byte) ServerResponse {
	c.t.Helper()
	c.nextID++
	answer := c.Send(append(requestMessage(c.nextID, kind), payload...))
	resp, err := decodeResponse([]byte(answer))
	if err != nil || resp.RequestID != c.nextID {
		c.t.Fatalf("response to request kind %d: %+v (%v)", kind, resp, err)
	}
	return resp
}

// Two joined players standing in one interior cell; alice entered first, so
// her game simulates it.
func twoInCell(t *testing.T, cell CellID, plugin string) (s *Server, alice, bob *GameClient, aliceID, bobID uint64) {
	s = startGameServer(t, 0)
	alice = DialGame(t, s.Addr, newKey(t))
	bob = DialGame(t, s.Addr, newKey(t))
	aliceID = alice.Join("alice")
	bobID = bob.Join("bob")
	alice.MustSend(enterCellWithSyncMessage(aliceID, cell, plugin), okAck)
	bob.MustSend(enterCellWithSyncMessage(bobID, cell, plugin), okAck)
	return s, alice, bob, aliceID, bobID
}

// The simulator of a cell reports a change, its peer in the cell hears of it,
// and the cell's current changes answer it byte for byte.
func TestVyrWorldMutationIsRelayedAndAnsweredForItsCell(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	s, alice, bob, aliceID, _ := twoInCell(t, workshop, plugin)

	mutation := openStateMutation(plugin, workshop.FormID, 0xC0, true)
	report := newMessage(reliableMagic, msgReportWorldMutation).raw(mutation).u64(0).b
	alice.MustSend(report, okAck)

	applied := bob.WaitEvent(evWorldMutationApplied, nil)
	if applied.CellDomain != nil {
		t.Errorf("world mutation event in a cell domain")
	}
	// sequence, mutation, reporter, generation, then the time of the record
	want := binary.LittleEndian.AppendUint64(nil, 1)
	want = append(want, mutation...)
	want = binary.LittleEndian.AppendUint64(want, aliceID)
	want = binary.LittleEndian.AppendUint64(want, 0)
	if len(applied.Payload) != len(want)+8 || !bytes.Equal(applied.Payload[:len(want)], want) {
		t.Fatalf("applied record % x, want % x and a time", applied.Payload, want)
	}

	asked := (&wireWriter{}).syncInterior(plugin, workshop.FormID).b
	resp := bob.RequestWith(requestWorldMutationsForCell, asked)
	if resp.Kind != responseWorldMutationsForCell {
		t.Fatalf("response kind %d, want %d", resp.Kind, responseWorldMutationsForCell)
	}
	if count := binary.LittleEndian.Uint16(resp.Payload); count != 1 || !bytes.Equal(resp.Payload[2:], applied.Payload) {
		t.Fatalf("answered %d records: % x, want the applied record % x", count, resp.Payload[2:], applied.Payload)
	}
	if line := s.WaitLog("world mutation recorded"); logField(line, "player_id") != fmt.Sprint(aliceID) || logField(line, "sequence") != "1" {
		t.Errorf("record line: %s", line)
	}
}
