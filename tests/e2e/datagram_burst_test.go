// A burst of datagrams on one connection: the server takes whatever the
// connection has queued in one go, and what the peers receive must be what
// one datagram at a time gives.
package e2e

import (
	"strings"
	"testing"
	"time"
)

func TestVyrDatagramBurstIsTakenInOrder(t *testing.T) {
	s := startGameServer(t, 0)
	alice := DialGame(t, s.Addr, newKey(t))
	bob := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bobID := bob.Join("bob")
	alice.MustSend(enterCellMessage(aliceID, testCell), okAck)
	bob.MustSend(enterCellMessage(bobID, testCell), okAck)
	bob.WaitEvent(evPlayerEnteredInterest, func(ev ServerEvent) bool { return ev.Player() == aliceID })

	// Alice's own snapshots, each followed by a datagram the server must
	// drop: a truncated one or one in Bob's name. A snapshot taken out of
	// order would be refused as stale and never reach Bob.
	const count = 40
	malformed, forged := 0, 0
	for seq := uint32(1); seq <= count; seq++ {
		alice.SendSnapshot(snapshotOf(aliceID, seq, float32(seq)))
		if seq%2 == 0 {
			if err := alice.Conn.SendMessage(newMessage(datagramMagic, 1).u8(1).b); err != nil {
				t.Fatal(err)
			}
			malformed++
		} else {
			alice.SendSnapshot(snapshotOf(bobID, 1000+seq, 1))
			forged++
		}
	}

	for want := uint32(1); want <= count; want++ {
		got, err := bob.WaitSnapshot(func(PlayerSnapshot) bool { return true }, 5*time.Second)
		if err != nil {
			t.Fatalf("waiting for snapshot %d: %v", want, err)
		}
		if got.PlayerID != aliceID || got.MovementSequence != want {
			t.Fatalf("snapshot %d: Bob got player %d sequence %d", want, got.PlayerID, got.MovementSequence)
		}
	}
	// The first ten drops of each kind were logged (a connection writes at
	// most ten lines of a kind in ten seconds and counts the rest), and none
	// was relayed.
	const logged = 10
	deadline := time.Now().Add(5 * time.Second)
	for {
		out := s.Output()
		gotMalformed := strings.Count(out, "discarding malformed datagram")
		gotForged := strings.Count(out, "discarding datagram for unauthorized player")
		if gotMalformed == min(malformed, logged) && gotForged == min(forged, logged) {
			break
		}
		if time.Now().After(deadline) {
			t.Fatalf("logged %d malformed and %d unauthorized datagrams, want %d and %d",
				gotMalformed, gotForged, min(malformed, logged), min(forged, logged))
		}
		time.Sleep(20 * time.Millisecond)
	}
	if strings.Contains(s.Output(), "snapshot rejected") {
		t.Errorf("a snapshot was refused:\n%s", s.Output())
	}
	if got, err := alice.WaitSnapshot(func(s PlayerSnapshot) bool { return s.PlayerID == bobID }, 300*time.Millisecond); err == nil {
		t.Fatalf("forged snapshot was relayed: %+v", got)
	}
}
