// The echo server on four transport threads: many clients at once, each
// served end to end by the thread that owns its connection, or all served
// from one thread whose calls cross to the owners.
package e2e

import (
	"bytes"
	"context"
	"fmt"
	"strings"
	"sync"
	"testing"
	"time"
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
}

func TestTransportThreadsServeManyClientsFromOneThread(t *testing.T) {
	serveManyClients(t, "--transport-threads", "4", "--serve-from-one-thread", "1")
}

func TestAddressChangeKeepsTheConnectionServedFromOneThread(t *testing.T) {
	addressChangeKeepsTheConnection(t, "--transport-threads", "4", "--serve-from-one-thread", "1")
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
	case <-time.After(5 * time.Second):
		return fmt.Errorf("client %d: the server's close did not arrive", i)
	}
	return nil
}
