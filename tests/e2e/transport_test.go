// The QUIC endpoint as a client sees it: handshake and ALPN, streams,
// datagrams, closes and timeouts.
package e2e

import (
	"bytes"
	"context"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const ack = "vyr/1 ok\n"

func TestAlpnNegotiation(t *testing.T) {
	server := StartServer(t)
	cases := []struct {
		offer []string
		want  string
	}{
		{[]string{gameALPN}, gameALPN},
		{[]string{queryALPN}, queryALPN},
		{[]string{gameALPN, queryALPN}, gameALPN},
		// The server's order wins over the client's.
		{[]string{queryALPN, gameALPN}, gameALPN},
		{[]string{"other/1", queryALPN}, queryALPN},
	}
	for _, c := range cases {
		conn := MustDial(t, server.Addr, c.offer...)
		if got := conn.ConnectionState().TLS.NegotiatedProtocol; got != c.want {
			t.Errorf("offer %v: client negotiated %q, want %q", c.offer, got, c.want)
		}
		if got := MustExchange(t, conn, "alpn"); got != c.want+"\n" {
			t.Errorf("offer %v: server reports %q, want %q", c.offer, got, c.want)
		}
	}
}

func TestUnknownAlpnIsRefused(t *testing.T) {
	server := StartServer(t)
	_, err := Dial(server.Addr, ClientConfig(), "other/1")
	var transportErr *quic.TransportError
	if !errors.As(err, &transportErr) || transportErr.ErrorCode != 0x178 {
		t.Fatalf("dial error %v, want CRYPTO_ERROR 0x178 (no_application_protocol)", err)
	}
	server.WaitLine("handshake failed 1: ")
	// The server goes on serving others.
	conn := MustDial(t, server.Addr, gameALPN)
	if got := MustExchange(t, conn, "hello"); got != ack {
		t.Fatalf("answer %q", got)
	}
}

func TestCertificateIsFreshAndNamesOnlyLocalhost(t *testing.T) {
	var raws [][]byte
	for i := 0; i < 2; i++ {
		server := StartServer(t)
		conn := MustDial(t, server.Addr, gameALPN)
		certs := conn.ConnectionState().TLS.PeerCertificates
		if len(certs) != 1 {
			t.Fatalf("chain of %d certificates", len(certs))
		}
		cert := certs[0]
		if len(cert.DNSNames) != 1 || cert.DNSNames[0] != "localhost" || len(cert.IPAddresses) != 0 {
			t.Errorf("names %v %v, want only localhost", cert.DNSNames, cert.IPAddresses)
		}
		if cert.PublicKeyAlgorithm != x509.ECDSA || cert.SignatureAlgorithm != x509.ECDSAWithSHA256 {
			t.Errorf("key %v signature %v", cert.PublicKeyAlgorithm, cert.SignatureAlgorithm)
		}
		if err := cert.CheckSignature(cert.SignatureAlgorithm, cert.RawTBSCertificate, cert.Signature); err != nil {
			t.Errorf("not self-signed: %v", err)
		}
		if conn.ConnectionState().TLS.Version != 0x0304 {
			t.Errorf("TLS version %#x", conn.ConnectionState().TLS.Version)
		}
		raws = append(raws, cert.Raw)
		server.Stop()
	}
	if bytes.Equal(raws[0], raws[1]) {
		t.Fatal("two starts presented the same certificate")
	}
}

func TestStreamsAreAnsweredAndReplenished(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	// More streams than the 100 the client may have open at once: the
	// server must give one back for every stream that closes.
	for i := 0; i < 250; i++ {
		if got := MustExchange(t, conn, fmt.Sprintf("message %d", i)); got != ack {
			t.Fatalf("stream %d: answer %q", i, got)
		}
	}
	// And 100 at once.
	var wg sync.WaitGroup
	errs := make(chan error, 100)
	for i := 0; i < 100; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			answer, err := Exchange(conn, []byte("concurrent"))
			if err == nil && string(answer) != ack {
				err = fmt.Errorf("answer %q", answer)
			}
			if err != nil {
				errs <- err
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Error(err)
	}
}

func TestAbandonedStreamIsReset(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	// The server drops the stream without answering: the client must see a
	// reset, not a stream that stays open.
	_, err := Exchange(conn, []byte("hold"))
	var streamErr *quic.StreamError
	if !errors.As(err, &streamErr) {
		t.Fatalf("read error %v, want a stream reset", err)
	}
}

func TestReadLimit(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	if got, err := Exchange(conn, bytes.Repeat([]byte{'a'}, 65536)); err != nil || string(got) != ack {
		t.Fatalf("65536 bytes: answer %q error %v", got, err)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		t.Fatal(err)
	}
	_ = stream.SetDeadline(time.Now().Add(10 * time.Second))
	// The write may fail part-way once the server stops the stream.
	_, _ = stream.Write(bytes.Repeat([]byte{'a'}, 65537))
	_ = stream.Close()
	if _, err := io.ReadAll(stream); err == nil {
		t.Fatal("a stream over the limit was answered")
	}
	server.WaitLine("stream error: stream longer than the read limit")
	if got := MustExchange(t, conn, "after"); got != ack {
		t.Fatalf("connection unusable after a refused stream: %q", got)
	}
}

func TestDatagramsBothWays(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	if !conn.ConnectionState().SupportsDatagrams {
		t.Fatal("server does not accept datagrams")
	}
	for i := 0; i < 20; i++ {
		payload := []byte(fmt.Sprintf("datagram %d %s", i, strings.Repeat("x", i*50)))
		if err := conn.SendMessage(payload); err != nil {
			t.Fatal(err)
		}
		got, err := receiveMessage(conn, 5*time.Second)
		if err != nil {
			t.Fatalf("datagram %d: %v", i, err)
		}
		if !bytes.Equal(got, payload) {
			t.Fatalf("echo %q, want %q", got, payload)
		}
	}
}

func TestServerOpensUnidirectionalStreams(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	if got := MustExchange(t, conn, "uni 150 event"); got != ack {
		t.Fatalf("answer %q", got)
	}
	// 150 messages exceed the client's 100 concurrent streams: the rest wait
	// for credit and follow as the client reads.
	for i := 0; i < 150; i++ {
		ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
		stream, err := conn.AcceptUniStream(ctx)
		cancel()
		if err != nil {
			t.Fatalf("stream %d: %v", i, err)
		}
		body, err := io.ReadAll(stream)
		if err != nil || string(body) != "event" {
			t.Fatalf("stream %d: %q %v", i, body, err)
		}
	}
}

func TestClientCannotOpenUnidirectionalStreams(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	// The server allows the client no unidirectional streams; quic-go
	// honours the limit and refuses to open one.
	if _, err := conn.OpenUniStream(); err == nil {
		t.Fatal("client could open a unidirectional stream")
	}
}

func TestServerCloseCarriesCodeAndReason(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	_, _ = Exchange(conn, []byte("close 7 server is full (8 players)"))
	<-conn.Context().Done()
	_, err := conn.AcceptStream(context.Background())
	var appErr *quic.ApplicationError
	if !errors.As(err, &appErr) || !appErr.Remote || appErr.ErrorCode != 7 || appErr.ErrorMessage != "server is full (8 players)" {
		t.Fatalf("close seen as %#v (%v)", err, err)
	}
	server.WaitLine("ended 1 error: closed locally: application code 7")
}

func TestClientApplicationCloseIsNormalEnd(t *testing.T) {
	server := StartServer(t)
	conn := MustDial(t, server.Addr, gameALPN)
	MustExchange(t, conn, "hello")
	_ = conn.CloseWithError(3, "leaving")
	server.WaitLine(`ended 1 normal: closed by peer: application code 3 reason "leaving"`)
}

func TestIdleConnectionTimesOut(t *testing.T) {
	server := StartServer(t, "--idle-timeout-ms", "1000")
	conn := MustDial(t, server.Addr, gameALPN)
	MustExchange(t, conn, "hello")
	start := time.Now()
	server.WaitLineWithin("ended 1 error: timed out", 30*time.Second)
	if elapsed := time.Since(start); elapsed < 800*time.Millisecond {
		t.Fatalf("dropped after %v, before the idle timeout", elapsed)
	}
}

func TestKeepAliveHoldsIdleConnection(t *testing.T) {
	server := StartServer(t)
	config := ClientConfig()
	config.MaxIdleTimeout = 7 * time.Second // the server pings every 5 s
	conn, err := Dial(server.Addr, config, gameALPN)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.CloseWithError(0, "")
	time.Sleep(9 * time.Second)
	if got := MustExchange(t, conn, "still there"); got != ack {
		t.Fatalf("answer %q", got)
	}
}

// stallMs is the stall limit of the tests that close a client for not
// reading: short enough to keep them quick, long enough that a client which
// does read but is starved of CPU on a loaded machine is not taken for
// stalled (with 1 s, one was, once).
const stallMs = "3000"

func TestStalledClientIsClosedAlone(t *testing.T) {
	server := StartServer(t, "--outbound-stall-ms", stallMs)
	stalled := MustDial(t, server.Addr, gameALPN)
	healthy := MustDial(t, server.Addr, gameALPN)
	// 4 MB on one stream, never read: flow control stops the server after
	// the client's window, and the queue makes no progress.
	if got := MustExchange(t, stalled, "big 4000000"); got != ack {
		t.Fatalf("answer %q", got)
	}
	expectClosedAsStalledAlone(t, server, stalled, healthy, 10)
}

// expectClosedAsStalledAlone checks that `stalled`, which stopped reading,
// is closed as stalled while `healthy`, exchanging `rounds` messages
// meanwhile, stays served before and after the close.
func expectClosedAsStalledAlone(t *testing.T, server *Server, stalled, healthy quic.Connection, rounds int) {
	t.Helper()
	for i := 0; i < rounds; i++ {
		if got := MustExchange(t, healthy, "hello"); got != ack {
			t.Fatalf("healthy client: %q", got)
		}
		time.Sleep(200 * time.Millisecond)
	}
	select {
	case <-stalled.Context().Done():
	case <-time.After(30 * time.Second):
		t.Fatal("stalled client still open")
	}
	server.WaitLine(`ended 1 error: closed locally: application code 0 reason "outbound queue stalled"`)
	if got := MustExchange(t, healthy, "hello"); got != ack {
		t.Fatalf("healthy client after the close: %q", got)
	}
}

type receivedMessage struct {
	data []byte
	err  error
}

// Each connection's datagrams are read by one goroutine that outlives any
// one wait: a reader left behind by a timed-out wait would take the next
// datagram and drop it, so every later wait would time out too.
var datagramReaders sync.Map // quic.Connection -> chan receivedMessage

func receiveMessage(conn quic.Connection, limit time.Duration) ([]byte, error) {
	select {
	case r, open := <-datagramReader(conn):
		if !open {
			return nil, net.ErrClosed
		}
		return r.data, r.err
	case <-time.After(limit):
		return nil, errors.New("no datagram in time")
	}
}

func datagramReader(conn quic.Connection) chan receivedMessage {
	fresh := make(chan receivedMessage, 64)
	reader, loaded := datagramReaders.LoadOrStore(conn, fresh)
	if !loaded {
		go func() {
			defer close(fresh)
			for {
				data, err := conn.ReceiveMessage()
				fresh <- receivedMessage{data, err}
				if err != nil {
					return
				}
			}
		}()
	}
	return reader.(chan receivedMessage)
}

// A long-header packet of an unknown version gets a Version Negotiation
// packet offering QUIC v1, but only when the datagram is the size of an
// Initial: a small forged datagram must not draw traffic to its source.
func TestVersionNegotiationOnlyForFullSizeDatagrams(t *testing.T) {
	server := StartServer(t)
	udp, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer udp.Close()
	remote, _ := net.ResolveUDPAddr("udp", server.Addr)
	dcid := bytes.Repeat([]byte{0xD1}, 8)
	scid := bytes.Repeat([]byte{0x5C}, 8)
	probe := func(size int) []byte {
		packet := []byte{0xC0, 0x1a, 0x2a, 0x3a, 0x4a} // long header, unknown version
		packet = append(packet, byte(len(dcid)))
		packet = append(packet, dcid...)
		packet = append(packet, byte(len(scid)))
		packet = append(packet, scid...)
		packet = append(packet, make([]byte, size-len(packet))...)
		if _, err := udp.WriteTo(packet, remote); err != nil {
			t.Fatal(err)
		}
		reply := make([]byte, 2048)
		_ = udp.SetReadDeadline(time.Now().Add(500 * time.Millisecond))
		n, _, err := udp.ReadFrom(reply)
		if err != nil {
			return nil
		}
		return reply[:n]
	}
	if reply := probe(100); reply != nil {
		t.Fatalf("a 100-byte datagram drew a %d-byte reply", len(reply))
	}
	reply := probe(1200)
	// Version 0, the client's source ID as destination, then the versions.
	if len(reply) < 7 || reply[0]&0x80 == 0 || !bytes.Equal(reply[1:5], []byte{0, 0, 0, 0}) {
		t.Fatalf("reply % x is no Version Negotiation packet", reply)
	}
	rest := reply[5:]
	if int(rest[0]) != len(scid) || !bytes.Equal(rest[1:1+len(scid)], scid) {
		t.Fatalf("reply % x does not echo the client's connection IDs", reply)
	}
	rest = rest[1+len(scid):]
	if int(rest[0]) != len(dcid) || !bytes.Equal(rest[1:1+len(dcid)], dcid) {
		t.Fatalf("reply % x does not echo the client's connection IDs", reply)
	}
	if versions := rest[1+len(dcid):]; !bytes.Contains(versions, []byte{0, 0, 0, 1}) {
		t.Fatalf("versions % x do not offer QUIC v1", versions)
	}
}
