// Answers left unread are bounded per network: many connections of one
// address asking for large answers and never reading hold at most their
// network's 32 MiB and one answer more, their further requests wait, none of
// them is closed for it, and a client of another network is answered in
// full meanwhile.
package e2e

import (
	"context"
	"encoding/binary"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"
)

// dialGameFrom is DialGame from the source address `source`.
func dialGameFrom(t *testing.T, source, addr string) *GameClient {
	t.Helper()
	conn, err := dialFrom(source, addr)
	if err != nil {
		t.Fatalf("dial from %s: %v", source, err)
	}
	t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	c := &GameClient{t: t, Conn: conn, Key: newKey(t),
		Events: make(chan ServerEvent, 1024), Datagrams: make(chan []byte, 1024)}
	go c.acceptEvents()
	go c.receiveDatagrams()
	return c
}

func TestVyrUnreadAnswersAreBoundedPerNetwork(t *testing.T) {
	plugin := strings.Repeat("p", 60) + ".esm"
	const cellForm, count = 0x7E00, 14_000
	dir := t.TempDir()
	recordBytes := fullCellSnapshot(t, filepath.Join(dir, "world.bin"), plugin, cellForm, count)
	answerBytes := 7 + 8 + 1 + 2 + count*recordBytes
	const perNetwork = 32 << 20
	const keys, asksPerKey = 24, 3
	if keys*answerBytes <= perNetwork {
		t.Fatalf("%d keys of %d-byte answers do not reach the network's bound", keys, answerBytes)
	}
	s := launchListening(t, dir, testConfig("[persistence]\nsave_game_path = \"\"\nworld_snapshot_path = \"world.bin\"\n"))
	asked := (&wireWriter{}).syncInterior(plugin, cellForm).b

	// Keys on addresses of one /24 ask and never read.
	for k := 0; k < keys; k++ {
		griefer := dialGameFrom(t, "127.0.0."+strconv.Itoa(1+k%4), s.Addr)
		griefer.Join("unread " + strconv.Itoa(k))
		for i := 0; i < asksPerKey; i++ {
			stream, err := griefer.Conn.OpenStreamSync(context.Background())
			if err != nil {
				t.Fatal(err)
			}
			if _, err := stream.Write(append(requestMessage(uint64(100+i), requestWorldMutationsForCell), asked...)); err != nil {
				t.Fatal(err)
			}
			_ = stream.Close()
		}
	}
	delayed := s.WaitLogWithin("request answer delayed: unread answers at their bound", 60*time.Second)
	if network := logField(delayed, "network"); network != "127.0.0.0/24" {
		t.Fatalf("the delayed answer's network is %q: %s", network, delayed)
	}
	held, err := strconv.Atoi(logField(delayed, "network_bytes"))
	if err != nil || held < perNetwork || held >= perNetwork+answerBytes {
		t.Fatalf("the network held %q bytes when an answer was delayed, want %d up to one %d-byte answer more",
			logField(delayed, "network_bytes"), perNetwork, answerBytes)
	}

	t.Logf("%d keys asked %d times each for %d-byte answers; delayed at %d bytes held", keys, asksPerKey, answerBytes, held)

	// Another network is answered in full while they hold theirs.
	honest := dialGameFrom(t, "127.0.1.1", s.Addr)
	honest.Join("reader")
	for i := 0; i < 2; i++ {
		resp := honest.RequestWith(requestWorldMutationsForCell, asked)
		if resp.Kind != responseWorldMutationsForCell || binary.LittleEndian.Uint16(resp.Payload) != count ||
			len(resp.Payload) != 2+count*recordBytes {
			t.Fatalf("the reader's answer: kind %d, %d bytes", resp.Kind, len(resp.Payload))
		}
	}
	if strings.Contains(s.Output(), "outbound queue full") {
		t.Fatalf("a connection was closed for what it held:\n%s", s.Output())
	}
}
