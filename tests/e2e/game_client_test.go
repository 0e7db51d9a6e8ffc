// A game client for the tests: it proves a local identity, sends reliable
// messages and snapshot datagrams, and collects the server's events (one per
// server-opened unidirectional stream) and datagrams in the background.
package e2e

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"fmt"
	"io"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	okAck    = "vyr/1 ok\n"
	errorAck = "vyr/1 error\n"
)

type GameClient struct {
	t         *testing.T
	Conn      quic.Connection
	Key       ed25519.PrivateKey
	PlayerID  uint64
	Events    chan ServerEvent
	Datagrams chan []byte
	nextID    uint64
}

func newKey(t *testing.T) ed25519.PrivateKey {
	t.Helper()
	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	return key
}

// DialGame opens a game connection and starts collecting what the server
// sends on it.
func DialGame(t *testing.T, addr string, key ed25519.PrivateKey) *GameClient {
	t.Helper()
	c := &GameClient{t: t, Conn: MustDial(t, addr, gameALPN), Key: key,
		Events: make(chan ServerEvent, 1024), Datagrams: make(chan []byte, 1024)}
	go c.acceptEvents()
	go c.receiveDatagrams()
	return c
}

func (c *GameClient) acceptEvents() {
	for {
		stream, err := c.Conn.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			_ = stream.SetReadDeadline(time.Now().Add(30 * time.Second))
			body, err := io.ReadAll(stream)
			if err != nil {
				return
			}
			// An undecodable event is kept as kind 0 so that a test waiting
			// for something else does not pass over it silently.
			ev, err := decodeEvent(body)
			if err != nil {
				ev = ServerEvent{Payload: body}
			}
			c.Events <- ev
		}()
	}
}

func (c *GameClient) receiveDatagrams() {
	for {
		data, err := c.Conn.ReceiveMessage()
		if err != nil {
			return
		}
		select {
		case c.Datagrams <- data:
		default: // a test that ignores datagrams must not stall the client
		}
	}
}

// Send sends one reliable message and returns the whole answer.
func (c *GameClient) Send(message []byte) string {
	c.t.Helper()
	answer, err := Exchange(c.Conn, message)
	if err != nil {
		c.t.Fatalf("exchange of kind %d: %v", message[6], err)
	}
	return string(answer)
}

func (c *GameClient) MustSend(message []byte, want string) {
	c.t.Helper()
	if got := c.Send(message); got != want {
		c.t.Fatalf("message of kind %d answered %q, want %q", message[6], got, want)
	}
}

// Request sends a request and decodes its response frame.
func (c *GameClient) Request(kind byte) ServerResponse {
	c.t.Helper()
	c.nextID++
	answer := c.Send(requestMessage(c.nextID, kind))
	resp, err := decodeResponse([]byte(answer))
	if err != nil {
		c.t.Fatalf("response to request kind %d: %v (% x)", kind, err, answer)
	}
	if resp.RequestID != c.nextID {
		c.t.Fatalf("response carries request id %d, want %d", resp.RequestID, c.nextID)
	}
	return resp
}

func (c *GameClient) Challenge() []byte {
	c.t.Helper()
	resp := c.Request(requestIdentityChallenge)
	if resp.Kind != responseIdentityChallenge || len(resp.Payload) != 32 {
		c.t.Fatalf("challenge response kind %d with %d bytes", resp.Kind, len(resp.Payload))
	}
	return resp.Payload
}

// Join asks for a challenge, proves the client's key and waits for the
// server to name the player.
func (c *GameClient) Join(username string) uint64 {
	c.t.Helper()
	challenge := c.Challenge()
	c.MustSend(connectLocalMessage(c.Key, challenge, username), okAck)
	// The join events are sent before the acknowledgement.
	ev := c.WaitEvent(evIdentityAccepted, nil)
	c.PlayerID = ev.Player()
	if c.PlayerID == 0 {
		c.t.Fatal("identity accepted for player 0")
	}
	return c.PlayerID
}

// WaitEvent returns the next event of the kind that satisfies match (any,
// when nil), passing over the others.
func (c *GameClient) WaitEvent(kind byte, match func(ServerEvent) bool) ServerEvent {
	c.t.Helper()
	deadline := time.After(30 * time.Second)
	for {
		select {
		case ev := <-c.Events:
			if ev.Kind == kind && (match == nil || match(ev)) {
				return ev
			}
		case <-deadline:
			c.t.Fatalf("player %d: no event of kind %d within 30 s", c.PlayerID, kind)
			return ServerEvent{}
		}
	}
}

// WaitSnapshot returns the next snapshot datagram that satisfies match.
func (c *GameClient) WaitSnapshot(match func(PlayerSnapshot) bool, limit time.Duration) (PlayerSnapshot, error) {
	deadline := time.After(limit)
	for {
		select {
		case data := <-c.Datagrams:
			s, err := decodeSnapshot(data)
			if err != nil {
				return s, fmt.Errorf("datagram % x: %w", data, err)
			}
			if match(s) {
				return s, nil
			}
		case <-deadline:
			return PlayerSnapshot{}, fmt.Errorf("no matching snapshot within %v", limit)
		}
	}
}

func (c *GameClient) SendSnapshot(s PlayerSnapshot) {
	c.t.Helper()
	if err := c.Conn.SendMessage(encodeSnapshot(s)); err != nil {
		c.t.Fatalf("send snapshot: %v", err)
	}
}
