// Answers left unread are bounded per network: many connections of one
// address asking for large answers and never reading hold at most twice
// their network's 32 MiB and one answer more, their further requests wait,
// none of them is closed for it, and a client of another network is
// answered in full meanwhile.
package e2e

import (
	"context"
	"encoding/binary"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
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
	if keys*answerBytes <= 2*perNetwork {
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
	// Past its bound a network's connections holding nothing are still
	// answered, up to twice the bound.
	held, err := strconv.Atoi(logField(delayed, "network_bytes"))
	if err != nil || held < 2*perNetwork || held >= 2*perNetwork+answerBytes {
		t.Fatalf("the network held %q bytes when an answer was delayed, want %d up to one %d-byte answer more",
			logField(delayed, "network_bytes"), 2*perNetwork, answerBytes)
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

// writeCellsSnapshot is writeCellSnapshot for several interior cells, each
// holding `counts[cell]` open-state records.
func writeCellsSnapshot(path, plugin string, counts map[uint32]int) (recordBytes int, err error) {
	total := 0
	for _, count := range counts {
		total += count
	}
	w := (&wireWriter{}).raw([]byte("VYRW")).u16(3).u64(uint64(total))
	sequence := uint64(0)
	for cellForm, count := range counts {
		for i := 0; i < count; i++ {
			sequence++
			record := (&wireWriter{}).u64(sequence).raw(openStateMutation(plugin, cellForm, uint32(0x1000+i), true))
			record.u64(1).u64(0).u64(0) // reporter, generation, time (0: never respawns)
			recordBytes = len(record.b)
			w.u32(uint32(len(record.b))).raw(record.b)
		}
	}
	w.u64(sequence + 1)
	return recordBytes, os.WriteFile(path, w.b, 0o644)
}

// slowReader reads a connection's answers at `rate` bytes a second in all,
// fast enough that the stall rule never closes it.
type slowReader struct{ tokens chan struct{} }

const slowChunk = 4096

func newSlowReader(ctx context.Context, rate int) *slowReader {
	r := &slowReader{tokens: make(chan struct{})}
	go func() {
		tick := time.NewTicker(time.Second * slowChunk / time.Duration(rate))
		defer tick.Stop()
		for {
			select {
			case <-ctx.Done():
				return
			case <-tick.C:
				select {
				case r.tokens <- struct{}{}:
				default:
				}
			}
		}
	}()
	return r
}

// ask sends `message` on a stream of its own and reads the answer slowly to
// its end, calling `started` (when not nil) once its first byte is read.
func (r *slowReader) ask(ctx context.Context, conn quic.Connection, message []byte, started func()) error {
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return err
	}
	if _, err := stream.Write(message); err != nil {
		return err
	}
	_ = stream.Close()
	if started != nil {
		if _, err := io.ReadFull(stream, make([]byte, 1)); err != nil {
			return err
		}
		started()
	}
	buf := make([]byte, slowChunk)
	for {
		select {
		case <-ctx.Done():
			stream.CancelRead(0)
			return ctx.Err()
		case <-r.tokens:
		}
		if _, err := stream.Read(buf); err != nil {
			if err == io.EOF {
				return nil
			}
			return err
		}
	}
}

// Two keys on one address of the honest player's /24 ask for many large
// answers and read them slowly, holding more than the network's bound
// between them. The honest player, of another address of that /24, holds
// nothing unread, and is answered whatever they hold; so is a player of
// their own address holding nothing.
func TestVyrACoUserHoldingNothingIsAnsweredWhateverItsNetworkHolds(t *testing.T) {
	plugin := strings.Repeat("p", 60) + ".esm"
	const fullCell, smallCell, fullCount, smallCount, smallAsks = 0x7E00, 0x7E01, 64_000, 200, 60
	dir := t.TempDir()
	recordBytes, err := writeCellsSnapshot(filepath.Join(dir, "world.bin"), plugin,
		map[uint32]int{fullCell: fullCount, smallCell: smallCount})
	if err != nil {
		t.Fatal(err)
	}
	const perNetwork = 32 << 20
	if 2*fullCount*recordBytes >= perNetwork || 2*(fullCount+smallAsks*smallCount)*recordBytes <= perNetwork {
		t.Fatalf("%d-byte records do not fill the network's bound as planned", recordBytes)
	}
	s := launchListening(t, dir, testConfig("[persistence]\nsave_game_path = \"\"\nworld_snapshot_path = \"world.bin\"\n"))
	full := append(requestMessage(1, requestWorldMutationsForCell), (&wireWriter{}).syncInterior(plugin, fullCell).b...)
	small := append(requestMessage(2, requestWorldMutationsForCell), (&wireWriter{}).syncInterior(plugin, smallCell).b...)

	ctx, cancel := context.WithCancel(context.Background())
	t.Cleanup(cancel)
	for k := 0; k < 2; k++ {
		griefer := dialGameFrom(t, "127.0.0.3", s.Addr)
		griefer.Join("slow reader " + strconv.Itoa(k))
		reader := newSlowReader(ctx, 64<<10)
		// 60 small answers (3 MB, inside the 4 MiB outbound queue), then a
		// full cell's, taken in the connection's turn for cell answers; the
		// full one holds the turn until read.
		var smallAnswered sync.WaitGroup
		var unanswered atomic.Int32
		smallAnswered.Add(smallAsks)
		for w := 0; w < smallAsks; w++ {
			go func() {
				var done sync.Once
				once := func() { done.Do(smallAnswered.Done) }
				defer once()
				if reader.ask(ctx, griefer.Conn, small, once) != nil {
					unanswered.Add(1)
					return
				}
				for reader.ask(ctx, griefer.Conn, small, nil) == nil {
				}
			}()
		}
		smallAnswered.Wait()
		if n := unanswered.Load(); n > 0 {
			t.Fatalf("%d small answers failed:\n%s", n, s.Output())
		}
		go func() { _ = reader.ask(ctx, griefer.Conn, full, nil) }()
		// Whatever else they ask waits once they hold the network's bound.
		go func() {
			for reader.ask(ctx, griefer.Conn, requestMessage(3, requestListPlayers), nil) == nil {
			}
		}()
	}
	delayed := s.WaitLogWithin("request answer delayed: unread answers at their bound", 60*time.Second)
	if held, _ := strconv.Atoi(logField(delayed, "network_bytes")); held < perNetwork {
		t.Fatalf("delayed while the network held %d bytes: %s", held, delayed)
	}
	t.Logf("the slow readers' requests wait: %s", delayed)

	// Generous: a loaded machine answers in well under a second; a request
	// queued behind the slow readers' waits minutes.
	const answered = 20 * time.Second
	for _, source := range []string{"127.0.0.2", "127.0.0.3"} {
		honest := dialGameFrom(t, source, s.Addr)
		honest.Join("honest from " + source)
		for i, message := range [][]byte{
			requestMessage(10, requestListPlayers),
			append(requestMessage(11, requestContainerSnapshot),
				(&wireWriter{}).u8(containerStaticReference).raw(placedReference(plugin, 0xC1, smallCell)).b...),
		} {
			asked := time.Now()
			answer, err := exchangeWithin(honest.Conn, message, answered)
			if err != nil {
				t.Fatalf("the player of %s was not answered (request %d) within %v: %v", source, i, answered, err)
			}
			if resp, err := decodeResponse(answer); err != nil || resp.RequestID != uint64(10+i) {
				t.Fatalf("the player of %s: answer %+v, %v", source, resp, err)
			}
			t.Logf("the player of %s answered in %v", source, time.Since(asked))
		}
	}
	if strings.Contains(s.Output(), "outbound queue full") {
		t.Fatalf("a connection was closed for what it held:\n%s", s.Output())
	}
}

// exchangeWithin is Exchange with a deadline of `limit`.
func exchangeWithin(conn quic.Connection, message []byte, limit time.Duration) ([]byte, error) {
	ctx, cancel := context.WithTimeout(context.Background(), limit)
	defer cancel()
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, fmt.Errorf("open stream: %w", err)
	}
	_ = stream.SetDeadline(time.Now().Add(limit))
	if _, err := stream.Write(message); err != nil {
		return nil, fmt.Errorf("write: %w", err)
	}
	if err := stream.Close(); err != nil {
		return nil, fmt.Errorf("finish: %w", err)
	}
	return io.ReadAll(stream)
}
