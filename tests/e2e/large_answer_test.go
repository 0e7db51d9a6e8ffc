// An answer far larger than the outbound queue, written in one piece on the
// request's stream: it reaches a client that reads it, and a client that
// never reads it is closed by the stall rule, not by the size.
package e2e

import (
	"context"
	"fmt"
	"io"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// Over the largest answer the game server writes (a full cell's world
// mutations, 16,776,978 bytes) and four times the outbound queue's 4 MiB.
const largeAnswerBytes = 17_000_000

// askForAnswer opens a stream asking for an answer of `size` bytes and
// finishes its sending half; the caller reads (or does not).
func askForAnswer(t *testing.T, conn quic.Connection, size int) quic.Stream {
	t.Helper()
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		t.Fatalf("open stream: %v", err)
	}
	if _, err := stream.Write([]byte(fmt.Sprintf("answer %d", size))); err != nil {
		t.Fatalf("write: %v", err)
	}
	if err := stream.Close(); err != nil {
		t.Fatalf("finish: %v", err)
	}
	return stream
}

func checkAnswerPattern(t *testing.T, answer []byte, size int) {
	t.Helper()
	if len(answer) != size {
		t.Fatalf("answer of %d bytes, want %d", len(answer), size)
	}
	for i, b := range answer {
		if b != byte(i%251) {
			t.Fatalf("answer byte %d is %d, want %d", i, b, i%251)
		}
	}
}

func TestLargeAnswerIsWrittenAsTheStreamDrains(t *testing.T) {
	for _, c := range []struct {
		name string
		args []string
	}{
		{"OwnerWrites", nil},
		// The writes cross from the accepting thread to the owner's.
		{"WritesCrossThreads", []string{"--transport-threads", "3", "--serve-from-one-thread", "1"}},
	} {
		t.Run(c.name, func(t *testing.T) { drainLargeAnswer(t, StartServer(t, c.args...)) })
	}
}

func drainLargeAnswer(t *testing.T, server *Server) {
	conn := MustDial(t, server.Addr, gameALPN)
	stream := askForAnswer(t, conn, largeAnswerBytes)
	_ = stream.SetReadDeadline(time.Now().Add(60 * time.Second))
	type result struct {
		answer []byte
		err    error
	}
	done := make(chan result, 1)
	go func() {
		answer, err := io.ReadAll(stream)
		done <- result{answer, err}
	}()
	// Other streams and datagrams go on while the answer drains.
	if got := MustExchange(t, conn, "hello"); got != ack {
		t.Fatalf("answer on another stream %q", got)
	}
	if err := conn.SendMessage([]byte("ping")); err != nil {
		t.Fatal(err)
	}
	if echoed, err := receiveMessage(conn, 10*time.Second); err != nil || string(echoed) != "ping" {
		t.Fatalf("datagram echo %q, %v", echoed, err)
	}
	got := <-done
	if got.err != nil {
		t.Fatalf("reading the answer: %v\n%s", got.err, server.Output())
	}
	checkAnswerPattern(t, got.answer, largeAnswerBytes)
	if got := MustExchange(t, conn, "hello"); got != ack {
		t.Fatalf("after the answer: %q", got)
	}
}

func TestLargeAnswerNeverReadIsClosedByStall(t *testing.T) {
	server := StartServer(t, "--outbound-stall-ms", "1000")
	stalled := MustDial(t, server.Addr, gameALPN)
	healthy := MustDial(t, server.Addr, gameALPN)
	// Never read: flow control stops the answer after the client's window,
	// and the queue makes no progress.
	askForAnswer(t, stalled, largeAnswerBytes)
	for i := 0; i < 5; i++ {
		if got := MustExchange(t, healthy, "hello"); got != ack {
			t.Fatalf("healthy client: %q", got)
		}
		time.Sleep(200 * time.Millisecond)
	}
	select {
	case <-stalled.Context().Done():
	case <-time.After(10 * time.Second):
		t.Fatal("stalled client still open")
	}
	server.WaitLine(`ended 1 error: closed locally: application code 0 reason "outbound queue stalled"`)
	if got := MustExchange(t, healthy, "hello"); got != ack {
		t.Fatalf("healthy client after the close: %q", got)
	}
}
