// The byte walk-through of docs/protocol-walkthrough.md, taken from a real
// run: a player joins (challenge, proof, the join's events, the
// acknowledgement), enters a cell, and its first snapshot is relayed to a
// player already there. The test writes the dumps with every field named and
// compares them with the committed document; bytes that differ at every run
// (keys, signatures, the challenge) are shown as "xx".
//
// To rewrite the document after a protocol change:
//
//	VYR_WRITE_WALKTHROUGH=1 ctest -R e2e.TestVyrProtocolWalkthrough
package e2e

import (
	"context"
	"encoding/binary"
	"fmt"
	"io"
	"math"
	"os"
	"path/filepath"
	"runtime"
	"sort"
	"strings"
	"sync"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// One field of a dump: its name and how to read it.
//
//	ascii4 u8 u16 u32 u64 i16 f32: as named; str: u16 length and text;
//	cell: a CellId; raw:N: N bytes; rest: everything left.
type field struct {
	name string
	kind string
	mask bool // differs at every run
}

func f(name, kind string) field      { return field{name: name, kind: kind} }
func masked(name, kind string) field { return field{name: name, kind: kind, mask: true} }

var reliableHeader = []field{f("magic", "ascii4"), f("version", "u16"), f("kind", "u8")}
var datagramHeader = reliableHeader

// The fields of the event payloads this walk-through meets, by event kind.
// An event without an entry shows its payload as one block.
var eventPayloads = map[byte][]field{
	evPlayerJoined:          {f("player_id", "u64"), f("username", "str"), f("avatar_url", "str")},
	evPlayerEnteredCell:     {f("player_id", "u64"), f("cell_id", "cell")},
	evPlayerEnteredInterest: {f("player_id", "u64")},
	evIdentityAccepted:      {f("player_id", "u64")},
	// EnvironmentSimulatorAssigned, for the global-time scope.
	24: {f("scope.kind (1: global time, nothing follows)", "u8"), f("simulator", "u64"), f("lease_epoch", "u64")},
	// GameplayRulesUpdated.
	30: {f("rules.difficulty (3: Normal)", "u8"), f("rules.presentation.nametags (2: Everyone)", "u8"),
		f("rules.presentation.map_markers (2: Everyone)", "u8"), f("rules.bleedout_seconds", "u16"),
		f("rules.pings_enabled", "u8"), f("rules.ping_duration_seconds", "u16"),
		f("rules.respawn_distance_meters", "u16"), f("rules.respawn_clear_radius_meters", "u16")},
	// AdminStatusUpdated.
	70: {f("status.grant (0: None)", "u8"), f("status.password_configured", "u8"), f("status.outcome (0: None)", "u8"),
		f("status.attempts_remaining", "u8"), f("status.lockout_seconds", "u32")},
}

type walkthrough struct {
	out strings.Builder
}

func (w *walkthrough) text(format string, args ...any) { fmt.Fprintf(&w.out, format, args...) }

// dump writes one message as a table: offset, bytes, field, value.
func (w *walkthrough) dump(title string, b []byte, fields []field) {
	w.text("%s (%d bytes):\n\n| Offset | Bytes | Field | Value |\n|---|---|---|---|\n", title, len(b))
	at := 0
	for _, fl := range fields {
		if at > len(b) {
			break
		}
		n, value := readField(b[at:], fl.kind)
		if at+n > len(b) {
			n = len(b) - at
		}
		bytes := b[at : at+n]
		hex := fmt.Sprintf("% x", bytes)
		if fl.mask {
			hex = strings.TrimSpace(strings.Repeat("xx ", n))
			value = fmt.Sprintf("%d bytes, different at every run", n)
		}
		if n == 0 {
			hex = "(none)"
		}
		w.text("| %d | `%s` | %s | %s |\n", at, hex, fl.name, value)
		at += n
	}
	if at < len(b) {
		w.text("| %d | `% x` | (not named here) | |\n", at, b[at:])
	}
	w.text("\n")
}

// readField returns the width of a field of the kind at the start of b, and
// its value as text.
func readField(b []byte, kind string) (int, string) {
	need := func(n int) bool { return len(b) >= n }
	switch {
	case kind == "ascii4" && need(4):
		return 4, fmt.Sprintf("%q", string(b[:4]))
	case kind == "u8" && need(1):
		return 1, fmt.Sprint(b[0])
	case kind == "u16" && need(2):
		return 2, fmt.Sprint(binary.LittleEndian.Uint16(b))
	case kind == "i16" && need(2):
		return 2, fmt.Sprint(int16(binary.LittleEndian.Uint16(b)))
	case kind == "u32" && need(4):
		return 4, fmt.Sprint(binary.LittleEndian.Uint32(b))
	case kind == "u64" && need(8):
		return 8, fmt.Sprint(binary.LittleEndian.Uint64(b))
	case kind == "f32" && need(4):
		return 4, fmt.Sprint(math.Float32frombits(binary.LittleEndian.Uint32(b)))
	case kind == "str" && need(2):
		n := int(binary.LittleEndian.Uint16(b))
		if !need(2 + n) {
			return len(b), "(cut short)"
		}
		return 2 + n, fmt.Sprintf("length %d, %q", n, string(b[2:2+n]))
	case kind == "cell" && need(5):
		if b[0] == 2 && need(9) {
			return 9, fmt.Sprintf("exterior: worldspace %#x, grid (%d, %d)", binary.LittleEndian.Uint32(b[1:]),
				int16(binary.LittleEndian.Uint16(b[5:])), int16(binary.LittleEndian.Uint16(b[7:])))
		}
		return 5, fmt.Sprintf("interior: cell %#x", binary.LittleEndian.Uint32(b[1:]))
	case strings.HasPrefix(kind, "raw:"):
		var n int
		fmt.Sscanf(kind, "raw:%d", &n)
		if n > len(b) {
			n = len(b)
		}
		return n, ""
	case kind == "rest":
		return len(b), ""
	}
	return len(b), "(cut short)"
}

// eventFields names the frame of an event and, when known, its payload.
func eventFields(b []byte) []field {
	fields := append([]field{}, reliableHeader...)
	fields = append(fields, f("domain", "u8"))
	if len(b) > 7 && b[7] == 2 {
		fields = append(fields, f("domain cell", "cell"))
	}
	fields = append(fields, f("sequence", "u64"), f("event kind", "u8"))
	ev, err := decodeEvent(b)
	if payload, ok := eventPayloads[ev.Kind]; ok && err == nil {
		return append(fields, payload...)
	}
	return append(fields, f(fmt.Sprintf("payload of event %d (see the reference)", ev.Kind), "rest"))
}

type capturedEvent struct {
	stream quic.StreamID
	bytes  []byte
}

// eventCapture keeps every event stream's bytes with its stream id: the
// server opens its streams in the order it sends the events.
type eventCapture struct {
	mu     sync.Mutex
	events []capturedEvent
}

func captureEvents(conn quic.Connection) *eventCapture {
	c := &eventCapture{}
	go func() {
		for {
			stream, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			go func() {
				_ = stream.SetReadDeadline(time.Now().Add(10 * time.Second))
				body, err := io.ReadAll(stream)
				if err != nil {
					return
				}
				c.mu.Lock()
				c.events = append(c.events, capturedEvent{stream.StreamID(), body})
				c.mu.Unlock()
			}()
		}
	}()
	return c
}

// settle waits until no event has arrived for `quiet`, then takes the events
// so far in the order the server opened their streams.
func (c *eventCapture) settle(quiet time.Duration) []capturedEvent {
	seen := -1
	for {
		time.Sleep(quiet)
		c.mu.Lock()
		n := len(c.events)
		if n == seen {
			taken := c.events
			c.events = nil
			c.mu.Unlock()
			sort.Slice(taken, func(i, j int) bool { return taken[i].stream < taken[j].stream })
			return taken
		}
		seen = n
		c.mu.Unlock()
	}
}

func (w *walkthrough) events(events []capturedEvent) {
	for _, ev := range events {
		decoded, _ := decodeEvent(ev.bytes)
		domain := "global domain"
		if decoded.CellDomain != nil {
			domain = "cell domain"
		}
		w.dump(fmt.Sprintf("Server → client, unidirectional stream %d: event %d, %s, sequence %d", ev.stream,
			decoded.Kind, domain, decoded.Sequence), ev.bytes, eventFields(ev.bytes))
	}
}

func walkthroughPath() string {
	_, here, _, _ := runtime.Caller(0)
	return filepath.Join(filepath.Dir(here), "..", "..", "docs", "protocol-walkthrough.md")
}

func TestVyrProtocolWalkthrough(t *testing.T) {
	s := startGameServer(t, 0)
	// Bob is in the cell already, so that Alice's snapshot reaches someone.
	bob := DialGame(t, s.Addr, newKey(t))
	bobID := bob.Join("bob")
	bob.MustSend(enterCellMessage(bobID, testCell), okAck)

	key := newKey(t)
	conn := MustDial(t, s.Addr, gameALPN)
	captured := captureEvents(conn)
	exchange := func(message []byte) []byte {
		t.Helper()
		answer, err := Exchange(conn, message)
		if err != nil {
			t.Fatalf("exchange of kind %d: %v", message[6], err)
		}
		return answer
	}
	var w walkthrough
	w.text("<!-- Written by tests/e2e/walkthrough_test.go from a run of the server; the test fails when a run\n" +
		"     no longer gives these bytes. Bytes shown as xx differ at every run. -->\n\n")
	w.text("# Walk-through in bytes\n\n")
	w.text("A player, Alice, joins a server where Bob (player %d) has joined and entered the exterior cell\n"+
		"(worldspace 0x3C, grid 2, -1). Every message below was sent or received in one run of the server.\n\n", bobID)

	w.text("## 1. Ask for an identity challenge\n\n")
	request := requestMessage(1, requestIdentityChallenge)
	w.dump("Client → server, on a new bidirectional stream, then finished: message 4 `Request`", request,
		append(append([]field{}, reliableHeader...), f("request_id", "u64"), f("request kind", "u8")))
	answer := exchange(request)
	w.dump("Server → client, on the same stream, which the server then finishes: response 12 `IdentityChallenge`",
		answer, append(append([]field{}, reliableHeader...), f("request_id", "u64"), f("response kind", "u8"),
			masked("challenge", "raw:32")))
	if len(answer) != 7+8+1+32 {
		t.Fatalf("challenge answer of %d bytes: % x", len(answer), answer)
	}
	challenge := answer[len(answer)-32:]

	w.text("## 2. Prove the identity and join\n\n")
	proof := connectLocalMessage(key, challenge, "alice")
	w.dump("Client → server, on a new bidirectional stream: message 1 `ConnectLocal`", proof,
		append(append([]field{}, reliableHeader...), masked("public_key", "raw:32"), masked("signature", "raw:64"),
			f("username", "str")))
	ack := exchange(proof)
	if string(ack) != okAck {
		t.Fatalf("proof answered %q", ack)
	}
	joinEvents := captured.settle(500 * time.Millisecond)
	w.text("The server sends the join's events, each on a unidirectional stream of its own, *before* it\n" +
		"writes the acknowledgement, so they may be read before or after it. They are listed here in the\n" +
		"order the server opened their streams (stream ids 3, 7, 11, ...). Each domain numbers its own\n" +
		"events: the numbers of the global and the cell domain are unrelated, and either may have gaps\n" +
		"(a number went to an event for other players).\n\n")
	w.events(joinEvents)
	w.dump("Server → client, on the proof's stream, then finished: the acknowledgement", ack,
		[]field{f("text \"vyr/1 ok\\n\"", "rest")})
	var aliceID uint64
	for _, ev := range joinEvents {
		if decoded, err := decodeEvent(ev.bytes); err == nil && decoded.Kind == evIdentityAccepted {
			aliceID = decoded.Player()
		}
	}
	if aliceID == 0 {
		t.Fatalf("no IdentityAccepted among the join's %d events", len(joinEvents))
	}

	w.text("## 3. Enter a cell\n\n")
	enter := enterCellMessage(aliceID, testCell)
	w.dump("Client → server, on a new bidirectional stream: message 2 `EnterCell`", enter,
		append(append([]field{}, reliableHeader...), f("player_id", "u64"), f("cell_id", "cell"),
			f("sync_cell_id (option tag: absent)", "u8")))
	ack = exchange(enter)
	if string(ack) != okAck {
		t.Fatalf("entering the cell answered %q", ack)
	}
	w.dump("Server → client, on the same stream: the acknowledgement", ack, []field{f("text \"vyr/1 ok\\n\"", "rest")})
	w.text("The events of the entry:\n\n")
	w.events(captured.settle(500 * time.Millisecond))

	w.text("## 4. The first snapshot, relayed\n\n")
	snapshot := encodeSnapshot(snapshotOf(aliceID, 1, 10))
	snapshotFields := append(append([]field{}, datagramHeader...), f("player_id", "u64"), f("cell_id", "cell"),
		f("movement.sequence", "u32"), f("movement.position.x", "f32"), f("movement.position.y", "f32"),
		f("movement.position.z", "f32"), f("movement.rotation.pitch", "f32"), f("movement.rotation.yaw", "f32"),
		f("movement.rotation.roll", "f32"), f("movement.linear_velocity.x", "f32"),
		f("movement.linear_velocity.y", "f32"), f("movement.linear_velocity.z", "f32"),
		f("animation.sequence", "u32"), f("animation.locomotion", "u8"), f("animation.flags", "u8"),
		f("animation.aim_pitch", "f32"), f("world_tick", "u32"))
	w.dump("Alice → server, a QUIC datagram: datagram 1 player snapshot", snapshot, snapshotFields)
	if err := conn.SendMessage(snapshot); err != nil {
		t.Fatalf("send snapshot: %v", err)
	}
	var relayed []byte
	deadline := time.After(5 * time.Second)
	for relayed == nil {
		select {
		case data := <-bob.Datagrams:
			if s, err := decodeSnapshot(data); err == nil && s.PlayerID == aliceID {
				relayed = data
			}
		case <-deadline:
			t.Fatal("Bob got no snapshot of Alice within 5 s")
		}
	}
	w.dump("Server → Bob, a QUIC datagram: the same snapshot, relayed", relayed, snapshotFields)

	path := walkthroughPath()
	if os.Getenv("VYR_WRITE_WALKTHROUGH") != "" {
		if err := os.WriteFile(path, []byte(w.out.String()), 0o644); err != nil {
			t.Fatal(err)
		}
		return
	}
	committed, err := os.ReadFile(path)
	if err != nil {
		t.Fatalf("%v (write it with VYR_WRITE_WALKTHROUGH=1)", err)
	}
	if string(committed) != w.out.String() {
		t.Fatalf("%s no longer matches the server's bytes (rewrite it with VYR_WRITE_WALKTHROUGH=1); this run:\n%s",
			path, w.out.String())
	}
}
