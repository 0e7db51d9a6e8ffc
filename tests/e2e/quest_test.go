package e2e

import (
	"bytes"
	"encoding/binary"
	"testing"
)

// Wire kinds of the quest and global-variable road.
const (
	msgReportQuestProgress      = 30
	msgReportGlobalVariable     = 31
	requestQuestState           = 10
	requestGlobalVariableState  = 11
	responseQuestState          = 9
	responseGlobalVariableState = 10
	evQuestProgressRejected     = 38
	evGlobalVariableUpdated     = 39
	evGlobalVariableRejected    = 40
	questRejectDuplicate        = 3
	globalRejectReserved        = 3
	questStatusStarted          = 2
)

func syncForm(plugin string, id uint32) []byte {
	return (&wireWriter{}).str(plugin).u32(id).b
}

// A quest progress report: quest, editor id, name, stage, status, type, an
// objective and the game's local sequence.
func questProgress(quest []byte, editorID string, stage uint16, questType byte, localSequence uint32) []byte {
	w := (&wireWriter{}).raw(quest).str(editorID).str("Out of Time").u16(stage).u8(questStatusStarted).u8(questType)
	return w.u8(1).str("Find the vault").u32(localSequence).b
}

// A global-variable report: global, editor id, value, local sequence.
func globalValue(global []byte, editorID string, value float32, localSequence uint32) []byte {
	return (&wireWriter{}).raw(global).str(editorID).f32(value).u32(localSequence).b
}

// Records as the server sends and answers them: a global's value, then its
// reporter and the server sequence; a quest's player, then the report and
// the server sequence.
func globalRecord(report []byte, reporter, sequence uint64) []byte {
	return (&wireWriter{}).raw(report).u64(reporter).u64(sequence).b
}

func questRecord(player uint64, report []byte, sequence uint64) []byte {
	return (&wireWriter{}).u64(player).raw(report).u64(sequence).b
}

func countedList(records ...[]byte) []byte {
	w := &wireWriter{}
	w.u32(uint32(len(records)))
	for _, r := range records {
		w.raw(r)
	}
	return w.b
}

func startQuestServer(t *testing.T) *Server {
	s, _ := StartVyrServer(t, gameConfig(0)+"\n[globals]\nextra_allowed_globals = [\"ModCounter\"]\n",
		"127.0.0.1:0")
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("server output:\n%s", s.Output())
		}
	})
	return s
}

// A global one game changes reaches the other game and is what the
// global-state request answers; a reserved name is refused to its reporter.
func TestVyrGlobalVariableIsRelayedAndAnswered(t *testing.T) {
	s := startQuestServer(t)
	alice := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bob := DialGame(t, s.Addr, newKey(t))
	bob.Join("bob")

	counter := syncForm("Base.esm", 0x70)
	report := globalValue(counter, "modcounter", 2.5, 1)
	alice.MustSend(newMessage(reliableMagic, msgReportGlobalVariable).raw(report).b, okAck)
	record := globalRecord(report, aliceID, 1)
	updated := bob.WaitEvent(evGlobalVariableUpdated, nil)
	if updated.CellDomain != nil || !bytes.Equal(updated.Payload, record) {
		t.Fatalf("updated % x, want % x in the global domain", updated.Payload, record)
	}
	resp := bob.Request(requestGlobalVariableState)
	if resp.Kind != responseGlobalVariableState || !bytes.Equal(resp.Payload, countedList(record)) {
		t.Fatalf("answered kind %d % x, want the one record % x", resp.Kind, resp.Payload, record)
	}

	hour := syncForm("Base.esm", 0x38)
	alice.MustSend(newMessage(reliableMagic, msgReportGlobalVariable).raw(globalValue(hour, "GAMEHOUR", 9, 2)).b, okAck)
	rejected := alice.WaitEvent(evGlobalVariableRejected, nil)
	if want := append(append([]byte{}, hour...), globalRejectReserved); !bytes.Equal(rejected.Payload, want) {
		t.Fatalf("rejected % x, want % x", rejected.Payload, want)
	}
	if resp := bob.Request(requestGlobalVariableState); binary.LittleEndian.Uint32(resp.Payload) != 1 {
		t.Fatalf("the reserved global was stored: % x", resp.Payload)
	}
}

// A quest report is stored for its player and answered to it by the
// quest-state request; another player outside its party gets nothing; the
// same report again is refused as a duplicate.
func TestVyrQuestProgressIsStoredAndAnswered(t *testing.T) {
	s := startQuestServer(t)
	alice := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bob := DialGame(t, s.Addr, newKey(t))
	bob.Join("bob")

	quest := syncForm("Base.esm", 0x60)
	report := questProgress(quest, "MQ01", 20, 1, 3)
	alice.MustSend(newMessage(reliableMagic, msgReportQuestProgress).raw(report).b, okAck)
	s.WaitLog("recorded quest progress")

	record := questRecord(aliceID, report, 1)
	resp := alice.Request(requestQuestState)
	if resp.Kind != responseQuestState || !bytes.Equal(resp.Payload, countedList(record)) {
		t.Fatalf("answered kind %d % x, want the one record % x", resp.Kind, resp.Payload, record)
	}
	if resp := bob.Request(requestQuestState); resp.Kind != responseQuestState || !bytes.Equal(resp.Payload, countedList()) {
		t.Fatalf("bob, in no party with alice, got kind %d % x", resp.Kind, resp.Payload)
	}

	alice.MustSend(newMessage(reliableMagic, msgReportQuestProgress).raw(report).b, okAck)
	rejected := alice.WaitEvent(evQuestProgressRejected, nil)
	if want := append(append([]byte{}, quest...), questRejectDuplicate); !bytes.Equal(rejected.Payload, want) {
		t.Fatalf("rejected % x, want % x", rejected.Payload, want)
	}
}
