package e2e

import (
	"fmt"
	"strconv"
	"strings"
	"testing"
	"time"
)

// linesWith counts the output lines with one of these messages.
func (s *Server) linesWith(messages ...string) int {
	s.mu.Lock()
	defer s.mu.Unlock()
	n := 0
	for _, line := range s.seen {
		m := logMessage(line)
		for _, want := range messages {
			if m == want {
				n++
				break
			}
		}
	}
	return n
}

// linesOf waits until the output holds n lines with this message and
// returns them, in whatever order they came among the other lines.
func (s *Server) linesOf(message string, n int) []string {
	s.t.Helper()
	deadline := time.Now().Add(10 * time.Second)
	for {
		var found []string
		s.mu.Lock()
		for _, line := range s.seen {
			if logMessage(line) == message {
				found = append(found, line)
			}
		}
		s.mu.Unlock()
		if len(found) >= n {
			return found
		}
		if time.Now().After(deadline) {
			s.t.Fatalf("%d lines %q within 10s, want %d; output:\n%s", len(found), message, n, s.Output())
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func TestVyrDatagramFloodWritesABoundedLog(t *testing.T) {
	s := startGameServer(t, 0)
	c := DialGame(t, s.Addr, newKey(t))
	before := strings.Count(s.Output(), "\n")

	// Malformed datagrams and well-formed snapshots in someone else's name,
	// from a connection that never proved an identity.
	const each = 25_000
	malformed := newMessage(datagramMagic, 1).u8(1).b
	foreign := encodeSnapshot(snapshotOf(77, 1, 1))
	for i := 0; i < each; i++ {
		if err := c.Conn.SendMessage(malformed); err != nil {
			t.Fatal(err)
		}
		if err := c.Conn.SendMessage(foreign); err != nil {
			t.Fatal(err)
		}
	}
	// A request afterwards: its answer means the datagrams sent before it
	// have mostly been read (a datagram is never waited for).
	_ = c.Request(requestListPlayers)
	_ = c.Conn.CloseWithError(0, "")

	// The reader's end reports what it held back for each kind.
	suppressed := map[string]int{}
	for _, line := range s.linesOf("suppressed log lines caused by connections that never joined", 2) {
		n, err := strconv.Atoi(logField(line, "suppressed"))
		if err != nil || n <= 0 {
			t.Fatalf("summary line: %s", line)
		}
		kind := line[strings.Index(line, " kind=")+6 : strings.Index(line, " suppressed=")]
		suppressed[kind] += n
	}
	for _, c := range []struct{ kind, message string }{
		{"malformed datagram", "discarding malformed datagram"},
		{"datagram for unauthorized player", "discarding datagram for unauthorized player"},
	} {
		written := s.linesWith(c.message)
		// 10 per kind in each 10-second window; the flood takes one or two.
		if written < 1 || written > 20 {
			t.Errorf("%d lines %q", written, c.message)
		}
		if suppressed[c.kind] <= 0 || written+suppressed[c.kind] > each {
			t.Errorf("%q: %d written, %d suppressed of %d sent", c.kind, written, suppressed[c.kind], each)
		}
	}
	if total := strings.Count(s.Output(), "\n") - before; total >= 1000 {
		t.Errorf("the flood of %d datagrams wrote %d log lines", 2*each, total)
	}
}

func TestVyrUndecodableStreamsWarnWithinTheBudget(t *testing.T) {
	s := startGameServer(t, 0)
	c := DialGame(t, s.Addr, newKey(t))
	const streams = 40
	for i := 0; i < streams; i++ {
		// Nothing answers an undecodable message: the stream just ends.
		_, _ = Exchange(c.Conn, []byte("not a message"))
	}
	_ = c.Conn.CloseWithError(0, "")
	// Two kinds of line: each stream's arrival (DEBUG) and its failure.
	suppressed := map[string]int{}
	for _, line := range s.linesOf("suppressed log lines caused by connections that never joined", 2) {
		n, _ := strconv.Atoi(logField(line, "suppressed"))
		for _, kind := range []string{"reliable stream failed", "received reliable stream payload"} {
			if strings.Contains(line, " kind="+kind+" ") {
				suppressed[kind] += n
			}
		}
	}
	failed, arrived := 0, 0
	for _, l := range strings.Split(s.Output(), "\n") {
		switch logMessage(l) {
		case "received reliable stream payload":
			arrived++
		case "reliable stream failed":
			failed++
			if !strings.Contains(l, " WARN ") || !strings.Contains(l, "error=failed decoding reliable client message") {
				t.Errorf("stream failure line: %s", l)
			}
		}
	}
	for kind, written := range map[string]int{"reliable stream failed": failed, "received reliable stream payload": arrived} {
		if written != 10 || written+suppressed[kind] != streams {
			t.Errorf("%q: %d lines written and %d suppressed of %d streams", kind, written, suppressed[kind], streams)
		}
	}
}

func TestVyrOrdinaryDisconnectsLogNoWarning(t *testing.T) {
	s := startGameServer(t, 0)
	const players = 8
	clients := make([]*GameClient, players)
	for i := range clients {
		clients[i] = DialGame(t, s.Addr, newKey(t))
		id := clients[i].Join(fmt.Sprintf("player%d", i))
		clients[i].MustSend(enterCellMessage(id, testCell), okAck)
	}
	// Everyone leaves at once: the leave events of each fan out to the
	// others, some of whom are already gone.
	for _, c := range clients {
		_ = c.Conn.CloseWithError(0, "")
	}
	deadline := time.Now().Add(20 * time.Second)
	for s.linesWith("cleaned up disconnected player") < players {
		if time.Now().After(deadline) {
			t.Fatalf("not every player was cleaned up:\n%s", s.Output())
		}
		time.Sleep(50 * time.Millisecond)
	}
	for _, l := range strings.Split(s.Output(), "\n") {
		if strings.Contains(l, " WARN ") || strings.Contains(l, "ERROR ") {
			t.Errorf("warning on an ordinary disconnect: %s", l)
		}
	}
}

// A client sending large messages: each line that shows one is cut short,
// and the connection writes no more than its byte budget of them in a
// window; the rest are counted in one summary when it leaves.
func TestVyrLargeMessagesLogABoundedNumberOfBytes(t *testing.T) {
	s := startGameServer(t, 0)
	c := DialGame(t, s.Addr, newKey(t))
	c.Join("big")
	long := strings.Repeat("x", 250)
	const messages = 150
	for i := 0; i < messages; i++ {
		report := (&wireWriter{}).raw(syncForm(long+".esm", uint32(i)+1)).str(long).str(long).u16(10).
			u8(questStatusStarted).u8(1).u8(1).str(long).u32(uint32(i) + 1).b
		c.Send(newMessage(reliableMagic, msgReportQuestProgress).raw(report).b)
	}
	_ = c.Conn.CloseWithError(0, "")
	summary := s.linesOf("suppressed log lines caused by client input", 1)
	suppressed := 0
	for _, line := range summary {
		if strings.Contains(line, " kind=decoded reliable client message ") {
			suppressed, _ = strconv.Atoi(logField(line, "suppressed"))
		}
	}
	written, bytes := 0, 0
	for _, l := range strings.Split(s.Output(), "\n") {
		if logMessage(l) != "decoded reliable client message" || !strings.Contains(l, "ReportQuestProgress") {
			continue
		}
		written++
		bytes += len(l)
		if len(l) > 1300 || !strings.Contains(l, "bytes in all)") {
			t.Errorf("a line of %d bytes: %.200s", len(l), l)
		}
	}
	if written == 0 || suppressed == 0 || written+suppressed != messages {
		t.Errorf("%d lines written and %d suppressed of %d messages", written, suppressed, messages)
	}
	if bytes > 66*1024 {
		t.Errorf("%d bytes of message lines in one window", bytes)
	}
}
