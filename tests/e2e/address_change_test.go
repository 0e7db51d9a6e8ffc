// A client whose address changes mid-connection (a NAT rebinding: same
// connection IDs, a new source port, the old port gone) keeps its
// connection: datagrams, streams and the server's close reach it at its new
// address. The Debian quic-go has no client migration call, so the client
// dials through its own packet connection that moves to a fresh socket.
package e2e

import (
	"bytes"
	"context"
	"crypto/tls"
	"errors"
	"fmt"
	"net"
	"os"
	"sync"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type udpPacket struct {
	data []byte
	from net.Addr
}

// rebindingConn writes from its current UDP socket and reads whatever
// reaches any socket it has had; rebind moves it to a fresh port and closes
// the old socket.
type rebindingConn struct {
	mu       sync.Mutex
	current  *net.UDPConn
	deadline time.Time
	packets  chan udpPacket
	done     chan struct{}
	once     sync.Once
}

func newRebindingConn() (*rebindingConn, error) {
	c := &rebindingConn{packets: make(chan udpPacket, 1024), done: make(chan struct{})}
	return c, c.rebind()
}

func (c *rebindingConn) rebind() error {
	fresh, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	c.mu.Lock()
	old := c.current
	c.current = fresh
	c.mu.Unlock()
	go c.pump(fresh)
	if old != nil {
		return old.Close()
	}
	return nil
}

func (c *rebindingConn) pump(conn *net.UDPConn) {
	for {
		buf := make([]byte, 2048)
		n, from, err := conn.ReadFrom(buf)
		if err != nil {
			return
		}
		select {
		case c.packets <- udpPacket{buf[:n], from}:
		case <-c.done:
			return
		}
	}
}

func (c *rebindingConn) ReadFrom(p []byte) (int, net.Addr, error) {
	c.mu.Lock()
	deadline := c.deadline
	c.mu.Unlock()
	var timeout <-chan time.Time
	if !deadline.IsZero() {
		timer := time.NewTimer(time.Until(deadline))
		defer timer.Stop()
		timeout = timer.C
	}
	select {
	case packet := <-c.packets:
		return copy(p, packet.data), packet.from, nil
	case <-c.done:
		return 0, nil, net.ErrClosed
	case <-timeout:
		return 0, nil, os.ErrDeadlineExceeded
	}
}

func (c *rebindingConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	c.mu.Lock()
	conn := c.current
	c.mu.Unlock()
	return conn.WriteTo(p, addr)
}

func (c *rebindingConn) Close() error {
	c.once.Do(func() { close(c.done) })
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.current.Close()
}

func (c *rebindingConn) LocalAddr() net.Addr {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.current.LocalAddr()
}

func (c *rebindingConn) SetDeadline(t time.Time) error { return c.SetReadDeadline(t) }

func (c *rebindingConn) SetReadDeadline(t time.Time) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.deadline = t
	return nil
}

func (c *rebindingConn) SetWriteDeadline(time.Time) error { return nil }

// echoAfterMove sends datagrams until one comes back: the first packets from
// the new address start the server's path validation.
func echoAfterMove(conn quic.Connection, label string) error {
	for i := 0; i < 20; i++ {
		payload := []byte(fmt.Sprintf("%s %d", label, i))
		if err := conn.SendMessage(payload); err != nil {
			return err
		}
		got, err := receiveMessage(conn, 250*time.Millisecond)
		if err == nil && bytes.HasPrefix(got, []byte(label)) {
			return nil
		}
	}
	return errors.New("no echo from the new address")
}

func TestAddressChangeKeepsTheConnection(t *testing.T) {
	addressChangeKeepsTheConnection(t)
}

// With several transport threads, the moved client's packets still reach the
// thread that owns its connection: no second connection is accepted.
func TestAddressChangeKeepsTheConnectionAcrossThreads(t *testing.T) {
	noConnectionOnTheAcceptingThread(t, addressChangeKeepsTheConnection(t, "--transport-threads", "4"))
}

func addressChangeKeepsTheConnection(t *testing.T, args ...string) *Server {
	server := StartServer(t, args...)
	pconn, err := newRebindingConn()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = pconn.Close() })
	remote, err := net.ResolveUDPAddr("udp", server.Addr)
	if err != nil {
		t.Fatal(err)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{gameALPN}, ServerName: "localhost"}
	conn, err := quic.DialContext(ctx, pconn, remote, "localhost", tlsConf, ClientConfig())
	if err != nil {
		t.Fatalf("dial: %v", err)
	}
	t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	if got := MustExchange(t, conn, "alpn"); got != gameALPN+"\n" {
		t.Fatalf("alpn answer %q", got)
	}

	for move := 1; move <= 2; move++ {
		if err := pconn.rebind(); err != nil {
			t.Fatal(err)
		}
		if err := echoAfterMove(conn, fmt.Sprintf("move %d", move)); err != nil {
			t.Fatalf("move %d: %v", move, err)
		}
		// Reliable data both ways on the new path: a stream answered, and
		// server-opened streams.
		if got := MustExchange(t, conn, "uni 3 event"); got != ack {
			t.Fatalf("move %d: answer %q", move, got)
		}
		for i := 0; i < 3; i++ {
			ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
			stream, err := conn.AcceptUniStream(ctx)
			cancel()
			if err != nil {
				t.Fatalf("move %d: stream %d: %v", move, i, err)
			}
			_ = stream.SetReadDeadline(time.Now().Add(5 * time.Second))
			var body bytes.Buffer
			if _, err := body.ReadFrom(stream); err != nil || body.String() != "event" {
				t.Fatalf("move %d: stream %d: %q %v", move, i, body.String(), err)
			}
		}
	}
	// The server's close reaches the client where it is now.
	_, _ = Exchange(conn, []byte("close 7 moved"))
	select {
	case <-conn.Context().Done():
	case <-time.After(30 * time.Second):
		t.Fatal("the close did not reach the moved client")
	}
	_, err = conn.AcceptStream(context.Background())
	var appErr *quic.ApplicationError
	if !errors.As(err, &appErr) || !appErr.Remote || appErr.ErrorCode != 7 {
		t.Fatalf("close seen as %#v (%v)", err, err)
	}
	if n := bytes.Count([]byte(server.Output()), []byte("accepted ")); n != 1 {
		t.Fatalf("%d connections accepted, want the one", n)
	}
	return server
}
