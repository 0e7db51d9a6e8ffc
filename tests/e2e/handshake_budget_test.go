// The handshake budget as a client sees it: address validation with Retry,
// and Initials past the budget that create no connection.
package e2e

import (
	"fmt"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

// watchedConn records whether a Retry packet (long header, type 3 in QUIC
// v1) reached the client.
type watchedConn struct {
	net.PacketConn
	sawRetry atomic.Bool
}

func (w *watchedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	n, addr, err := w.PacketConn.ReadFrom(p)
	if n > 0 && p[0]&0x80 != 0 && p[0]&0x30 == 0x30 {
		w.sawRetry.Store(true)
	}
	return n, addr, err
}

// halfOpenConn sends its first packet (the client's Initial) and nothing
// more, and never delivers what the server answers: a source that never
// completes anything.
type halfOpenConn struct {
	net.PacketConn
	sent atomic.Bool
}

func (h *halfOpenConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if h.sent.Swap(true) {
		return len(p), nil
	}
	return h.PacketConn.WriteTo(p, addr)
}

func (h *halfOpenConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		if _, _, err := h.PacketConn.ReadFrom(p); err != nil {
			return 0, nil, err
		}
	}
}

func listenLoopback(t *testing.T) net.PacketConn {
	t.Helper()
	conn, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = conn.Close() })
	return conn
}

func TestHandshakeThroughRetry(t *testing.T) {
	handshakeThroughRetry(t)
}

// With several threads the Retry goes out from a thread that takes clients,
// and the Initial that answers it is taken there too, not by the accepting
// thread.
func TestHandshakeThroughRetryAcrossThreads(t *testing.T) {
	noConnectionOnTheAcceptingThread(t, handshakeThroughRetry(t, "--transport-threads", "4"))
}

func handshakeThroughRetry(t *testing.T, args ...string) *Server {
	// Every client must prove its address first.
	server := StartServer(t, append([]string{"--retry-above", "0"}, args...)...)
	watched := &watchedConn{PacketConn: listenLoopback(t)}
	conn, err := dialOver(watched, server.Addr, ClientConfig())
	if err != nil {
		t.Fatalf("dial through Retry: %v\n%s", err, server.Output())
	}
	defer conn.CloseWithError(0, "")
	if !watched.sawRetry.Load() {
		t.Fatal("the server answered without a Retry")
	}
	if got := MustExchange(t, conn, "hello"); got != ack {
		t.Fatalf("answer %q", got)
	}
	// The Initial that drew the Retry created nothing: one connection only.
	if line := server.WaitLine("connected "); !strings.HasPrefix(line, "connected 1 ") {
		t.Fatalf("server line %q", line)
	}
	// Datagrams work on a connection that came through Retry (they may be
	// lost, so a few tries).
	for try := 0; ; try++ {
		if err := conn.SendMessage([]byte("ping")); err != nil {
			t.Fatal(err)
		}
		echo, err := receiveMessage(conn, 2*time.Second)
		if err == nil && string(echo) == "ping" {
			break
		}
		if try == 4 {
			t.Fatalf("datagram echo %q, %v", echo, err)
		}
	}
	return server
}

func TestInitialsPastTheBudgetCreateNoConnection(t *testing.T) {
	const floods = 8
	cases := []struct {
		name string
		args []string
		// Connections the flood holds until their handshakes time out.
		held int
	}{
		// No address validation: the first three take the budget, the
		// other five Initials are dropped without a connection.
		{"bounded", []string{"--max-pending-handshakes", "3", "--retry-above", "100", "--handshake-timeout-ms", "500"}, 3},
		// Retry for everyone: sources that never answer hold nothing.
		{"validated", []string{"--retry-above", "0"}, 0},
		// The budget is the server's, not each thread's: the flood lands on
		// the three threads that take clients and still holds three.
		{"bounded across threads", []string{"--max-pending-handshakes", "3", "--retry-above", "100",
			"--handshake-timeout-ms", "500", "--transport-threads", "4"}, 3},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			server := StartServer(t, c.args...)
			var wg sync.WaitGroup
			for i := 0; i < floods; i++ {
				wg.Add(1)
				go func() {
					defer wg.Done()
					config := ClientConfig()
					config.HandshakeIdleTimeout = time.Second
					if conn, err := dialOver(&halfOpenConn{PacketConn: listenLoopback(t)}, server.Addr, config); err == nil {
						t.Errorf("a half-open client connected")
						_ = conn.CloseWithError(0, "")
					}
				}()
			}
			wg.Wait()
			for i := 0; i < c.held; i++ {
				server.WaitLine("handshake failed ")
			}
			// The Initials were all handled before this dial's; only the
			// held ones made connections, so the honest client's is next.
			conn := MustDial(t, server.Addr, gameALPN)
			if got := MustExchange(t, conn, "hello"); got != ack {
				t.Fatalf("answer %q", got)
			}
			want := fmt.Sprintf("connected %d ", c.held+1)
			if line := server.WaitLine("connected "); !strings.HasPrefix(line, want) {
				t.Fatalf("server line %q, want %q\n%s", line, want, server.Output())
			}
		})
	}
}
