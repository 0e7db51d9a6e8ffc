// The game road as players meet it: proving an identity and joining, cells,
// snapshot relays as datagrams, events on server-opened streams, replaced
// connections and the refusals that close a connection.
package e2e

import (
	"context"
	"crypto/ed25519"
	"fmt"
	"strings"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var testCell = CellID{Exterior: true, FormID: 0x3C, GridX: 2, GridY: -1}

// gameConfig is the test configuration with a player limit (0: none).
func gameConfig(maxPlayers int) string {
	return strings.Replace(testConfig(""), "[server]\n", fmt.Sprintf("[server]\nmax_players = %d\n", maxPlayers), 1)
}

// startGameServer starts vyr-server and shows its output when the test fails.
func startGameServer(t *testing.T, maxPlayers int) *Server {
	s, _ := StartVyrServer(t, gameConfig(maxPlayers), "127.0.0.1:0")
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("server output:\n%s", s.Output())
		}
	})
	return s
}

func snapshotOf(player uint64, sequence uint32, x float32) PlayerSnapshot {
	return PlayerSnapshot{
		PlayerID: player, Cell: testCell, MovementSequence: sequence,
		Position: Vec3{x, 100.5, -7.25}, Rotation: Vec3{0.1, 1.5, 0}, Velocity: Vec3{3, 0, -1},
		AnimationSequence: sequence + 1000, Locomotion: 2, Flags: 0b0101, AimPitch: -0.5, WorldTick: 77,
	}
}

func TestVyrGamePlayersJoinAndSeeEachOther(t *testing.T) {
	s := startGameServer(t, 0)
	alice := DialGame(t, s.Addr, newKey(t))
	bob := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bobID := bob.Join("bob")
	if aliceID == bobID {
		t.Fatalf("both players got id %d", aliceID)
	}
	// Alice, already in, is told that Bob joined.
	alice.WaitEvent(evPlayerJoined, func(ev ServerEvent) bool { return ev.Player() == bobID })
	if line := s.Logged("registered QUIC connection for player"); !strings.Contains(line, "local identity") {
		t.Errorf("registration line: %s", line)
	}

	alice.MustSend(enterCellMessage(aliceID, testCell), okAck)
	bob.MustSend(enterCellMessage(bobID, testCell), okAck)
	entered := alice.WaitEvent(evPlayerEnteredCell, func(ev ServerEvent) bool { return ev.Player() == bobID })
	if entered.CellDomain == nil || *entered.CellDomain != testCell {
		t.Errorf("cell event in domain %v, want %v", entered.CellDomain, testCell)
	}
	if _, cell, err := entered.PlayerAndCell(); err != nil || cell != testCell {
		t.Errorf("entered cell %v (%v)", cell, err)
	}
	bob.WaitEvent(evPlayerEnteredInterest, func(ev ServerEvent) bool { return ev.Player() == aliceID })

	t.Run("snapshots reach the peer as datagrams", func(t *testing.T) {
		for seq := uint32(1); seq <= 3; seq++ {
			sent := snapshotOf(aliceID, seq, float32(seq)*10)
			alice.SendSnapshot(sent)
			got, err := bob.WaitSnapshot(func(s PlayerSnapshot) bool { return s.MovementSequence == seq }, 5*time.Second)
			if err != nil {
				t.Fatalf("snapshot %d: %v", seq, err)
			}
			if got != sent {
				t.Fatalf("relayed %+v, sent %+v", got, sent)
			}
		}
	})

	t.Run("vitals reach the peer as an event", func(t *testing.T) {
		// No party: Alice hears of them as an interest peer, which the
		// default nametags rule ("everyone") allows.
		vitals := PlayerVitals{Level: 12, Health: 87.5, MaxHealth: 140, Rads: 3.25}
		bob.MustSend(reportVitalsMessage(vitals), okAck)
		ev := alice.WaitEvent(evPlayerVitalsUpdated, func(ev ServerEvent) bool { return ev.Player() == bobID })
		if player, got, err := ev.Vitals(); err != nil || got != vitals || player != bobID {
			t.Fatalf("vitals of %d: %+v (%v), want %+v", player, got, err, vitals)
		}
		if ev.CellDomain != nil {
			t.Errorf("vitals event in a cell domain")
		}
	})

	t.Run("a datagram naming another player is dropped", func(t *testing.T) {
		// Alice sends a snapshot in Bob's name, then one of her own; the
		// datagrams of a connection are taken in order.
		alice.SendSnapshot(snapshotOf(bobID, 500, 1))
		line := s.WaitLog("discarding datagram for unauthorized player")
		if logField(line, "packet_player_id") != fmt.Sprint(bobID) || !strings.Contains(logField(line, "connection_player_id"), fmt.Sprint(aliceID)) {
			t.Errorf("drop line: %s", line)
		}
		alice.SendSnapshot(snapshotOf(aliceID, 4, 40))
		got, err := bob.WaitSnapshot(func(PlayerSnapshot) bool { return true }, 5*time.Second)
		if err != nil || got.PlayerID != aliceID || got.MovementSequence != 4 {
			t.Fatalf("after the forged datagram Bob got %+v (%v)", got, err)
		}
		// Nothing in Bob's name went to Bob's peer either.
		if s, err := alice.WaitSnapshot(func(s PlayerSnapshot) bool { return s.PlayerID == bobID }, 300*time.Millisecond); err == nil {
			t.Fatalf("forged snapshot was relayed: %+v", s)
		}
	})
}

func TestVyrGameSecondConnectionReplacesTheFirst(t *testing.T) {
	s := startGameServer(t, 0)
	key := newKey(t)
	first := DialGame(t, s.Addr, key)
	id := first.Join("carol")
	second := DialGame(t, s.Addr, key)
	if again := second.Join("carol"); again != id {
		t.Fatalf("rejoined as player %d, was %d", again, id)
	}
	appErr := closeOf(t, first.Conn, closeLimit)
	if appErr.ErrorCode != 0 || appErr.ErrorMessage != "connection replaced" {
		t.Fatalf("old connection closed with %d %q", appErr.ErrorCode, appErr.ErrorMessage)
	}
	line := s.WaitLog("closed replaced QUIC connection for player")
	if logField(line, "connection_id") != "2" || logField(line, "previous_connection_id") != "1" || logField(line, "player_id") != fmt.Sprint(id) {
		t.Errorf("replace line: %s", line)
	}
	// The old connection's end leaves the player to the new one.
	s.WaitLog("cleanup skipped for stale connection ownership")
	second.MustSend(enterCellMessage(id, testCell), okAck)
}

func TestVyrGameRefusedProofsCloseTheConnection(t *testing.T) {
	cases := []struct {
		name       string
		maxPlayers int
		prove      func(t *testing.T, s *Server) *GameClient
		code       quic.ApplicationErrorCode
		reason     string
		log        string
		joined     int // players registered before the refused one
	}{
		{"no challenge", 0, func(t *testing.T, s *Server) *GameClient {
			c := DialGame(t, s.Addr, newKey(t))
			c.sendRefused(connectLocalMessage(c.Key, make([]byte, 32), "dave"))
			return c
		}, 4, "ask for an identity challenge before proving an identity",
			"closing connection: identity proof with no outstanding challenge", 0},
		{"signature over another challenge", 0, func(t *testing.T, s *Server) *GameClient {
			c := DialGame(t, s.Addr, newKey(t))
			stale := append([]byte(nil), c.Challenge()...)
			c.Challenge() // only the latest challenge may be proven
			c.sendRefused(connectLocalMessage(c.Key, stale, "erin"))
			return c
		}, 5, "identity proof did not verify", "closing connection: identity proof did not verify", 0},
		{"signature by another key", 0, func(t *testing.T, s *Server) *GameClient {
			c := DialGame(t, s.Addr, newKey(t))
			message := connectLocalMessage(newKey(t), c.Challenge(), "frank")
			copy(message[7:39], c.Key.Public().(ed25519.PublicKey)) // claim a key that did not sign
			c.sendRefused(message)
			return c
		}, 5, "identity proof did not verify", "closing connection: identity proof did not verify", 0},
		{"full server", 1, func(t *testing.T, s *Server) *GameClient {
			DialGame(t, s.Addr, newKey(t)).Join("gina")
			c := DialGame(t, s.Addr, newKey(t))
			c.sendRefused(connectLocalMessage(c.Key, c.Challenge(), "hank"))
			return c
		}, 1, "server is full (1 players)", "closing connection: server is full", 1},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			s := startGameServer(t, c.maxPlayers)
			client := c.prove(t, s)
			appErr := closeOf(t, client.Conn, closeLimit)
			if appErr.ErrorCode != c.code || appErr.ErrorMessage != c.reason {
				t.Fatalf("closed with %d %q, want %d %q", appErr.ErrorCode, appErr.ErrorMessage, c.code, c.reason)
			}
			s.WaitLog(c.log)
			s.WaitLog("cleanup skipped for unregistered connection")
			if n := strings.Count(s.Output(), "registered QUIC connection for player"); n != c.joined {
				t.Errorf("%d registrations, want %d", n, c.joined)
			}
		})
	}
}

// sendRefused sends a proof that the server refuses: it answers
// "vyr/1 error\n" and closes, and the close may overtake the answer.
func (c *GameClient) sendRefused(message []byte) {
	c.t.Helper()
	answer, err := Exchange(c.Conn, message)
	if err == nil && string(answer) != errorAck {
		c.t.Fatalf("refused proof answered %q", answer)
	}
}

func TestVyrGameMessagesBeforeJoiningAreRefused(t *testing.T) {
	s := startGameServer(t, 0)
	c := DialGame(t, s.Addr, newKey(t))
	for _, message := range [][]byte{
		reportVitalsMessage(PlayerVitals{Level: 1, Health: 10, MaxHealth: 10}),
		enterCellMessage(1, testCell),
		newMessage(reliableMagic, msgLeaveParty).b,
	} {
		if got := c.Send(message); got != errorAck {
			t.Errorf("kind %d before joining answered %q", message[6], got)
		}
		s.WaitLog("rejecting reliable client message for unauthorized connection")
	}
	status, text, err := c.Request(requestListPlayers).Rejection()
	if err != nil || status != 1 || text != "connection is not authorized to send this request" {
		t.Errorf("request before joining: status %d %q (%v)", status, text, err)
	}
	// The refusals leave the connection open, and the player can still join.
	id := c.Join("ivan")
	c.MustSend(enterCellMessage(id, testCell), okAck)
	// Once joined, a cell message in another player's name is refused.
	c.MustSend(enterCellMessage(id+1, testCell), errorAck)
	// A second proof on a joined connection is refused without closing it.
	c.MustSend(connectLocalMessage(c.Key, c.Challenge(), "ivan"), errorAck)
	// A truncated snapshot datagram is dropped, its decode error logged in
	// its debug form.
	if err := c.Conn.SendMessage(newMessage(datagramMagic, 1).u8(1).b); err != nil {
		t.Fatal(err)
	}
	if line := s.WaitLog("discarding malformed datagram"); logField(line, "error") != "MessageTooShort" {
		t.Errorf("malformed datagram line: %s", line)
	}
	select {
	case <-c.Conn.Context().Done():
		_, err := c.Conn.AcceptStream(context.Background())
		t.Fatalf("connection closed: %v", err)
	default:
	}
}
