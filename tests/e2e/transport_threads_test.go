// The echo server on four transport threads: many clients at once, each
// served end to end by the thread that owns its connection, or all served
// from one thread whose calls cross to the owners, one by one or in a
// fan-out batch.
package e2e

import (
	"bytes"
	"context"
	"fmt"
	"strings"
	"sync"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func TestTransportThreadsServeManyClients(t *testing.T) {
	server := serveManyClients(t, "--transport-threads", "4")
	// The connections were spread over the threads, not all on one.
	threads := map[string]bool{}
	for _, line := range strings.Split(server.Output(), "\n") {
		if strings.HasPrefix(line, "connected ") {
			if at := strings.Index(line, " thread="); at >= 0 {
				threads[line[at:]] = true
			}
		}
	}
	if len(threads) < 2 {
		t.Fatalf("connections served by %d thread(s), want several:\n%s", len(threads), server.Output())
	}
	noConnectionOnTheAcceptingThread(t, server)
}

func TestTransportThreadsServeManyClientsFromOneThread(t *testing.T) {
	noConnectionOnTheAcceptingThread(t, serveManyClients(t, "--transport-threads", "4", "--serve-from-one-thread", "1"))
}

func TestAddressChangeKeepsTheConnectionServedFromOneThread(t *testing.T) {
	noConnectionOnTheAcceptingThread(t,
		addressChangeKeepsTheConnection(t, "--transport-threads", "4", "--serve-from-one-thread", "1"))
}

// From three transport threads on the first (the one that accepts, as the
// session's does) owns no connection: the others take every client.
func noConnectionOnTheAcceptingThread(t *testing.T, server *Server) {
	t.Helper()
	if strings.Contains(server.Output(), "owner=accepting") {
		t.Fatalf("a connection is owned by the accepting thread:\n%s", server.Output())
	}
	if !strings.Contains(server.Output(), "owner=another") {
		t.Fatalf("no connection accepted:\n%s", server.Output())
	}
}

func serveManyClients(t *testing.T, args ...string) *Server {
	server := StartServer(t, args...)
	const clients = 32
	var wg sync.WaitGroup
	errs := make(chan error, clients)
	for i := 0; i < clients; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			errs <- exerciseClient(server.Addr, i)
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		if err != nil {
			t.Error(err)
		}
	}
	return server
}

// exerciseClient connects and uses streams both ways, datagrams, and a close
// from the server.
func exerciseClient(addr string, i int) error {
	conn, err := Dial(addr, ClientConfig(), gameALPN)
	if err != nil {
		return fmt.Errorf("client %d: dial: %v", i, err)
	}
	defer func() { _ = conn.CloseWithError(0, "") }()
	if got, err := Exchange(conn, []byte("alpn")); err != nil || string(got) != gameALPN+"\n" {
		return fmt.Errorf("client %d: alpn answer %q %v", i, got, err)
	}
	payload := []byte(fmt.Sprintf("datagram %d", i))
	echoed := false
	for try := 0; try < 20 && !echoed; try++ {
		if err := conn.SendMessage(payload); err != nil {
			return fmt.Errorf("client %d: send datagram: %v", i, err)
		}
		got, err := receiveMessage(conn, 250*time.Millisecond)
		echoed = err == nil && bytes.Equal(got, payload)
	}
	if !echoed {
		return fmt.Errorf("client %d: no datagram echo", i)
	}
	if got, err := Exchange(conn, []byte("uni 2 event")); err != nil || string(got) != ack {
		return fmt.Errorf("client %d: uni answer %q %v", i, got, err)
	}
	for n := 0; n < 2; n++ {
		ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		stream, err := conn.AcceptUniStream(ctx)
		cancel()
		if err != nil {
			return fmt.Errorf("client %d: stream %d: %v", i, n, err)
		}
		_ = stream.SetReadDeadline(time.Now().Add(5 * time.Second))
		var body bytes.Buffer
		if _, err := body.ReadFrom(stream); err != nil || body.String() != "event" {
			return fmt.Errorf("client %d: stream %d: %q %v", i, n, body.String(), err)
		}
	}
	_, _ = Exchange(conn, []byte(fmt.Sprintf("close %d bye", 10+i)))
	select {
	case <-conn.Context().Done():
	case <-time.After(30 * time.Second):
		return fmt.Errorf("client %d: the server's close did not arrive", i)
	}
	return nil
}

// One batch from the serving thread to clients of every thread, datagrams and
// stream messages interleaved: each client gets its own in call order.
func TestTransportThreadsFanOutBatchKeepsEachClientsOrder(t *testing.T) {
	server := StartServer(t, "--transport-threads", "4", "--serve-from-one-thread", "1")
	const items = 12
	conns := dialFanTargets(t, server.Addr, 24)
	if got := MustExchange(t, conns[0], fmt.Sprintf("fan %d", items)); got != ack {
		t.Fatalf("fan answer %q", got)
	}
	for _, err := range receiveFanItemsAll(conns, items) {
		t.Error(err)
	}
	if strings.Contains(server.Output(), "fan error") {
		t.Fatalf("a send was refused:\n%s", server.Output())
	}
}

// A batch held while some of its clients close and their connections end,
// then handed over: the ended connections take it harmlessly (the server
// exits cleanly, so a sanitizer finds nothing), the others get their items.
func TestTransportThreadsFanOutBatchToClosedConnectionsIsHarmless(t *testing.T) {
	server := StartServer(t, "--transport-threads", "4", "--serve-from-one-thread", "1")
	const items = 6
	conns := dialFanTargets(t, server.Addr, 12)
	live, closing := conns[:6], conns[6:]
	if got := MustExchange(t, conns[0], fmt.Sprintf("fan %d hold", items)); got != ack {
		t.Fatalf("fan answer %q", got)
	}
	for _, conn := range closing {
		_ = conn.CloseWithError(0, "")
	}
	for range closing {
		server.WaitLine("ended ")
	}
	// Past the draining period the owners forget those connections: only the
	// batch still holds them.
	time.Sleep(300 * time.Millisecond)
	if got := MustExchange(t, conns[0], "flush"); got != ack {
		t.Fatalf("flush answer %q", got)
	}
	for _, err := range receiveFanItemsAll(live, items) {
		t.Error(err)
	}
	if err := exerciseClient(server.Addr, 0); err != nil {
		t.Fatal(err)
	}
}

// dialFanTargets connects n clients; each has been answered once, so the
// server counts it among the targets of "fan".
func dialFanTargets(t *testing.T, addr string, n int) []quic.Connection {
	conns := make([]quic.Connection, n)
	for i := range conns {
		conns[i] = MustDial(t, addr, gameALPN)
		if got := MustExchange(t, conns[i], "alpn"); got != gameALPN+"\n" {
			t.Fatalf("client %d: alpn answer %q", i, got)
		}
	}
	return conns
}

// receiveFanItemsAll checks every client's items at once.
func receiveFanItemsAll(conns []quic.Connection, items int) []error {
	var wg sync.WaitGroup
	errs := make([]error, len(conns))
	for i, conn := range conns {
		wg.Add(1)
		go func(i int, conn quic.Connection) {
			defer wg.Done()
			errs[i] = receiveFanItems(conn, i, items)
		}(i, conn)
	}
	wg.Wait()
	var failed []error
	for _, err := range errs {
		if err != nil {
			failed = append(failed, err)
		}
	}
	return failed
}

// receiveFanItems checks one client's "fan <k>" items: the even ones as
// datagrams in order, the odd ones on streams whose order (the stream IDs,
// which the server gives in the order it opens them) follows k.
func receiveFanItems(conn quic.Connection, i int, items int) error {
	for k := 1; k < items; k += 2 {
		ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		stream, err := conn.AcceptUniStream(ctx)
		cancel()
		if err != nil {
			return fmt.Errorf("client %d: stream for item %d: %v", i, k, err)
		}
		_ = stream.SetReadDeadline(time.Now().Add(5 * time.Second))
		var body bytes.Buffer
		if _, err := body.ReadFrom(stream); err != nil || body.String() != fmt.Sprintf("fan %d", k) {
			return fmt.Errorf("client %d: stream for item %d carried %q (%v)", i, k, body.String(), err)
		}
	}
	for k := 0; k < items; k += 2 {
		got, err := receiveMessage(conn, 5*time.Second)
		if err != nil || string(got) != fmt.Sprintf("fan %d", k) {
			return fmt.Errorf("client %d: datagram for item %d was %q (%v)", i, k, got, err)
		}
	}
	return nil
}
