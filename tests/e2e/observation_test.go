package e2e

import (
	"bytes"
	"fmt"
	"testing"
)

// Wire kinds of the observation and voice-line roads.
const (
	msgReportReferenceStateObserved = 16
	msgReportActorVoiceLine         = 83
	evRemoteActorVoiceLine          = 52
)

// A placed reference of the plug-in, named under the interior cell it was
// placed in, without a base.
func (w *wireWriter) placedReference(plugin string, cellForm, referenceForm uint32) *wireWriter {
	return w.u8(referenceStaticPlaced).str(plugin).u32(referenceForm).syncInterior(plugin, cellForm).u8(0)
}

// What a game reports it sees of a door's open state: the cell, the
// reference, the state written as the mutation that would record it, and
// whether the player asks for it.
func openStateObservation(plugin string, cellForm, referenceForm uint32, open, request bool) []byte {
	w := newMessage(reliableMagic, msgReportReferenceStateObserved).syncInterior(plugin, cellForm)
	w.placedReference(plugin, cellForm, referenceForm)
	return w.u8(worldMutationOpenStateChanged).u8(boolByte(open)).u8(boolByte(request)).b
}

func boolByte(v bool) byte {
	if v {
		return 1
	}
	return 0
}

// The simulator records the door closed; bob's game shows it open, so the
// server sends bob the record that says otherwise.
func TestVyrDivergingObservationIsCorrected(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	s, alice, bob, _, bobID := twoInCell(t, workshop, plugin)

	closed := openStateMutation(plugin, workshop.FormID, 0xD0, false)
	alice.MustSend(newMessage(reliableMagic, msgReportWorldMutation).raw(closed).u64(0).b, okAck)
	record := bob.WaitEvent(evWorldMutationApplied, nil).Payload

	bob.MustSend(openStateObservation(plugin, workshop.FormID, 0xD0, true, false), okAck)
	corrected := bob.WaitEvent(evWorldMutationApplied, nil)
	if !bytes.Equal(corrected.Payload, record) {
		t.Fatalf("correction % x, want the recorded closed state % x", corrected.Payload, record)
	}
	line := s.WaitLog("open state correction sent: peer diverged from authoritative state")
	if logField(line, "reporter") != fmt.Sprint(bobID) || logField(line, "authoritative_sequence") != "1" {
		t.Errorf("correction line: %s", line)
	}
	// Alice's record stands: it is still the one answered for the cell.
	resp := alice.RequestWith(requestWorldMutationsForCell, (&wireWriter{}).syncInterior(plugin, workshop.FormID).b)
	if !bytes.Equal(resp.Payload[2:], record) {
		t.Fatalf("cell answers % x, want alice's record % x", resp.Payload[2:], record)
	}
}

// The simulator's actor speaks; the other player in the cell hears the line.
func TestVyrActorVoiceLineReachesTheCell(t *testing.T) {
	const plugin = "Base.esm"
	workshop := CellID{FormID: 0x100}
	_, alice, bob, _, _ := twoInCell(t, workshop, plugin)

	actor := (&wireWriter{}).placedReference(plugin, workshop.FormID, 0xA1).b
	topic := (&wireWriter{}).str(plugin).u32(0x7001).b
	report := newMessage(reliableMagic, msgReportActorVoiceLine).raw(actor).syncInterior(plugin, workshop.FormID).raw(topic).b
	alice.MustSend(report, okAck)

	heard := bob.WaitEvent(evRemoteActorVoiceLine, nil)
	if want := append(append([]byte{}, actor...), topic...); !bytes.Equal(heard.Payload, want) {
		t.Fatalf("voice line % x, want % x", heard.Payload, want)
	}
	// Only the simulator's actors speak through the server.
	bob.MustSend(newMessage(reliableMagic, msgReportActorVoiceLine).raw(actor).syncInterior(plugin, workshop.FormID).raw(topic).b, errorAck)
}
