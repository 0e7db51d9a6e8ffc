package e2e

import (
	"bytes"
	"encoding/binary"
	"strings"
	"testing"
)

// Wire kinds of activations and scripted interactions.
const (
	msgReportActivation                = 39
	msgReportScriptedInteractionIntent = 86
	evRemoteActivation                 = 49
	evExecuteScriptedInteractionIntent = 54
	scriptedActionTerminalMenuItem     = 1
)

// The shipped synthetic documents admit base 0x010000 of "Hostgame.dat" and
// not 0x010024, whose one script stands for quest content.
const (
	dataPlugin      = "Hostgame.dat"
	admittedBase    = 0x010000
	notAdmittedBase = 0x010024
)

// A placed reference in an interior cell, with its base.
func placedWithBase(plugin string, cellForm, referenceForm uint32, basePlugin string, base uint32) []byte {
	w := &wireWriter{}
	w.u8(referenceStaticPlaced).str(plugin).u32(referenceForm).syncInterior(plugin, cellForm)
	return w.u8(1).str(basePlugin).u32(base).b
}

func activationMessage(reference []byte, plugin string, cellForm uint32) []byte {
	return newMessage(reliableMagic, msgReportActivation).raw(reference).syncInterior(plugin, cellForm).b
}

// A terminal menu choice on a reference of the cell.
func scriptedIntent(operationID uint64, plugin string, cellForm uint32) []byte {
	w := (&wireWriter{}).u64(operationID)
	w.u8(referenceStaticPlaced).str(plugin).u32(0x7E).syncInterior(plugin, cellForm).u8(0)
	w.syncInterior(plugin, cellForm)
	return w.u8(scriptedActionTerminalMenuItem).str(plugin).u32(0x7F).u16(3).b
}

// An activation of an admitted base reaches the other player in the cell; one
// of a base the policy does not admit reaches nobody.
func TestVyrActivationReachesTheOtherPlayerInTheCell(t *testing.T) {
	const plugin = "Base.esm"
	hall := CellID{FormID: 0x300}
	s, alice, bob, aliceID, _ := twoInCell(t, hall, plugin)
	if !strings.Contains(s.Output(), "activation policy set allowed=32 denied=0") {
		t.Errorf("start-up did not install the shipped policy:\n%s", s.Output())
	}

	refused := placedWithBase(plugin, hall.FormID, 0xC2, dataPlugin, notAdmittedBase)
	alice.MustSend(activationMessage(refused, plugin, hall.FormID), okAck)
	admitted := placedWithBase(plugin, hall.FormID, 0xC1, dataPlugin, admittedBase)
	alice.MustSend(activationMessage(admitted, plugin, hall.FormID), okAck)

	// The first activation bob hears of is the admitted one.
	ev := bob.WaitEvent(evRemoteActivation, nil)
	want := append(binary.LittleEndian.AppendUint64(nil, aliceID), admitted...)
	if !bytes.Equal(ev.Payload, want) || ev.CellDomain != nil {
		t.Fatalf("remote activation % x in domain %v, want % x (global)", ev.Payload, ev.CellDomain, want)
	}
}

// A scripted interaction reaches the cell's simulator once per operation id.
func TestVyrScriptedInteractionReachesTheSimulatorOnce(t *testing.T) {
	const plugin = "Base.esm"
	terminalRoom := CellID{FormID: 0x400}
	_, alice, bob, _, bobID := twoInCell(t, terminalRoom, plugin)

	first := scriptedIntent(1, plugin, terminalRoom.FormID)
	bob.MustSend(newMessage(reliableMagic, msgReportScriptedInteractionIntent).raw(first).b, okAck)
	// A repeat of the id is acknowledged but goes nowhere.
	bob.MustSend(newMessage(reliableMagic, msgReportScriptedInteractionIntent).raw(first).b, okAck)
	second := scriptedIntent(2, plugin, terminalRoom.FormID)
	bob.MustSend(newMessage(reliableMagic, msgReportScriptedInteractionIntent).raw(second).b, okAck)

	for _, intent := range [][]byte{first, second} {
		ev := alice.WaitEvent(evExecuteScriptedInteractionIntent, nil)
		want := append(binary.LittleEndian.AppendUint64(nil, bobID), intent...)
		// reporter, intent, then the simulator's authority generation
		if len(ev.Payload) != len(want)+8 || !bytes.Equal(ev.Payload[:len(want)], want) {
			t.Fatalf("routed intent % x, want % x and a generation", ev.Payload, want)
		}
		if generation := binary.LittleEndian.Uint64(ev.Payload[len(want):]); generation == 0 {
			t.Errorf("routed with generation 0")
		}
	}
}
