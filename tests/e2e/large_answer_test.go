// An answer far larger than the outbound queue, written in one piece on the
// request's stream: it reaches a client that reads it, and a client that
// never reads it is closed by the stall rule, not by the size.
package e2e

import (
	"context"
	"encoding/binary"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strings"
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
	asked := time.Now()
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
	t.Logf("%d bytes in %v", len(got.answer), time.Since(asked))
	if got.err != nil {
		t.Fatalf("reading the answer: %v\n%s", got.err, server.Output())
	}
	checkAnswerPattern(t, got.answer, largeAnswerBytes)
	if got := MustExchange(t, conn, "hello"); got != ack {
		t.Fatalf("after the answer: %q", got)
	}
}

func TestLargeAnswerNeverReadIsClosedByStall(t *testing.T) {
	server := StartServer(t, "--outbound-stall-ms", stallMs)
	stalled := MustDial(t, server.Addr, gameALPN)
	healthy := MustDial(t, server.Addr, gameALPN)
	// Never read: flow control stops the answer after the client's window,
	// and the queue makes no progress.
	askForAnswer(t, stalled, largeAnswerBytes)
	expectClosedAsStalledAlone(t, server, stalled, healthy, 5)
}

// Two large answers on one connection, read one after the other: the one
// not yet read takes no room the one being read needs.
func TestLargeAnswersReadOneAfterTheOther(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	const size = 10_000_000
	first := askForAnswer(t, conn, size)
	second := askForAnswer(t, conn, size)
	for _, stream := range []quic.Stream{first, second} {
		_ = stream.SetReadDeadline(time.Now().Add(20 * time.Second))
		answer, err := io.ReadAll(stream)
		if err != nil {
			t.Fatalf("stream %d after %d bytes: %v", stream.StreamID(), len(answer), err)
		}
		checkAnswerPattern(t, answer, size)
	}
}

// A client that stops the answer part way lets go of it: what the server
// held for the stream does not hold the connection's queue, which would
// then stall and be closed.
func TestLargeAnswerStoppedByTheClientIsLetGo(t *testing.T) {
	server := StartServer(t, "--outbound-stall-ms", stallMs)
	conn := MustDial(t, server.Addr, gameALPN)
	stream := askForAnswer(t, conn, largeAnswerBytes)
	_ = stream.SetReadDeadline(time.Now().Add(10 * time.Second))
	if _, err := io.ReadFull(stream, make([]byte, 100_000)); err != nil {
		t.Fatalf("reading the start of the answer: %v", err)
	}
	stream.CancelRead(0)
	// 16 rounds of 250 ms outlast the 3 s stall limit.
	for i := 0; i < 16; i++ {
		if got := MustExchange(t, conn, "hello"); got != ack {
			t.Fatalf("after stopping the answer: %q", got)
		}
		time.Sleep(250 * time.Millisecond)
	}
}

// An answer larger than any bound on one connection's answers (the game
// server's are bounded per network, by what it writes) is held whole and
// read in full: no answer is too large to be given.
func TestAnswerLargerThanTheOldHeldBoundIsReadInFull(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	const size = 40_000_000
	stream := askForAnswer(t, conn, size)
	_ = stream.SetReadDeadline(time.Now().Add(60 * time.Second))
	answer, err := io.ReadAll(stream)
	if err != nil {
		t.Fatalf("reading the answer after %d bytes: %v\n%s", len(answer), err, server.Output())
	}
	checkAnswerPattern(t, answer, size)
	if got := MustExchange(t, conn, "hello"); got != ack {
		t.Fatalf("after the answer: %q", got)
	}
}

// fullCellSnapshot writes a legacy world mutation snapshot holding `count`
// open-state records of distinct references in one interior cell, each
// record `recordBytes` long or near it: more than one answer's worth of the
// outbound queue, as a save written by a busy server may hold.
func fullCellSnapshot(t *testing.T, path, plugin string, cellForm uint32, count int) (recordBytes int) {
	t.Helper()
	recordBytes, err := writeCellSnapshot(path, plugin, cellForm, count)
	if err != nil {
		t.Fatal(err)
	}
	return recordBytes
}

// writeCellSnapshot is fullCellSnapshot outside a test.
func writeCellSnapshot(path, plugin string, cellForm uint32, count int) (recordBytes int, err error) {
	w := (&wireWriter{}).raw([]byte("VYRW")).u16(3).u64(uint64(count))
	for i := 0; i < count; i++ {
		record := (&wireWriter{}).u64(uint64(i + 1)).raw(openStateMutation(plugin, cellForm, uint32(0x1000+i), true))
		record.u64(1).u64(0).u64(0) // reporter, generation, time (0: never respawns)
		recordBytes = len(record.b)
		w.u32(uint32(len(record.b))).raw(record.b)
	}
	w.u64(uint64(count + 1))
	return recordBytes, os.WriteFile(path, w.b, 0o644)
}

// The game server answers a cell whose records are far more than its 4 MiB
// outbound queue, to several of the client's streams at once.
func TestVyrCellAnswerLargerThanTheOutboundQueue(t *testing.T) {
	plugin := strings.Repeat("p", 60) + ".esm"
	const cellForm, count = 0x7E00, 30_000
	dir := t.TempDir()
	recordBytes := fullCellSnapshot(t, filepath.Join(dir, "world.bin"), plugin, cellForm, count)
	if count*recordBytes <= 4<<20 {
		t.Fatalf("the cell holds %d bytes, not more than the outbound queue", count*recordBytes)
	}
	t.Logf("the cell's answer carries %d records in %d bytes", count, count*recordBytes)
	s := launchListening(t, dir, testConfig("[persistence]\nsave_game_path = \"\"\nworld_snapshot_path = \"world.bin\"\n"))
	client := DialGame(t, s.Addr, newKey(t))
	client.Join("reader")
	asked := (&wireWriter{}).syncInterior(plugin, cellForm).b
	const askers = 3
	answers := make(chan error, askers)
	for k := 0; k < askers; k++ {
		id := uint64(100 + k)
		go func() {
			answer, err := Exchange(client.Conn, append(requestMessage(id, requestWorldMutationsForCell), asked...))
			if err != nil {
				answers <- fmt.Errorf("request %d: %w", id, err)
				return
			}
			resp, err := decodeResponse(answer)
			switch {
			case err != nil:
				answers <- fmt.Errorf("request %d: %w", id, err)
			case resp.RequestID != id || resp.Kind != responseWorldMutationsForCell:
				answers <- fmt.Errorf("request %d answered as %d, kind %d", id, resp.RequestID, resp.Kind)
			case binary.LittleEndian.Uint16(resp.Payload) != count || len(resp.Payload) != 2+count*recordBytes:
				answers <- fmt.Errorf("request %d: %d records in %d bytes", id, binary.LittleEndian.Uint16(resp.Payload), len(resp.Payload))
			default:
				answers <- nil
			}
		}()
	}
	for k := 0; k < askers; k++ {
		if err := <-answers; err != nil {
			t.Errorf("%v\n%s", err, s.Output())
		}
	}
	if resp := client.RequestWith(requestWorldMutationsForCell, asked); binary.LittleEndian.Uint16(resp.Payload) != count {
		t.Fatalf("afterwards %d records", binary.LittleEndian.Uint16(resp.Payload))
	}

	// One such answer at a time per connection: the second is not started
	// while the client has not taken the first.
	request := func(id uint64) quic.Stream {
		stream, err := client.Conn.OpenStreamSync(context.Background())
		if err != nil {
			t.Fatal(err)
		}
		if _, err := stream.Write(append(requestMessage(id, requestWorldMutationsForCell), asked...)); err != nil {
			t.Fatal(err)
		}
		_ = stream.Close()
		_ = stream.SetReadDeadline(time.Now().Add(20 * time.Second))
		return stream
	}
	first := request(200)
	if _, err := io.ReadFull(first, make([]byte, 1)); err != nil {
		t.Fatalf("first answer: %v", err)
	}
	second := request(201)
	_ = second.SetReadDeadline(time.Now().Add(time.Second))
	if n, _ := second.Read(make([]byte, 1)); n != 0 {
		t.Fatal("a second cell answer started before the client took the first")
	}
	if rest, err := io.ReadAll(first); err != nil || len(rest) != 7+8+1+2+count*recordBytes-1 {
		t.Fatalf("the rest of the first answer: %d bytes, %v", len(rest), err)
	}
	_ = second.SetReadDeadline(time.Now().Add(20 * time.Second))
	if answer, err := io.ReadAll(second); err != nil || len(answer) != 7+8+1+2+count*recordBytes {
		t.Fatalf("the second answer: %d bytes, %v", len(answer), err)
	}
}
