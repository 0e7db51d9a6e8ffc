package e2e

import (
	"bytes"
	"crypto/ed25519"
	"encoding/binary"
	"fmt"
	"net"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

// Every kind of change whose answer or peer events wait for a save, sent
// while the save file cannot be written by a client that then leaves: it
// closes its connection, or it falls silent and the server closes it. Once
// writes succeed again the server is still up and answering, each peer
// hears of its change exactly once, nothing is sent toward a connection
// that is gone, and after a restart the change is in the save.

func TestVyrLeftWhileSavingClosedOneThread(t *testing.T) { runLeftWhileSaving(t, 1, leaveByClosing) }
func TestVyrLeftWhileSavingClosedDefaultThreads(t *testing.T) {
	runLeftWhileSaving(t, 0, leaveByClosing)
}
func TestVyrLeftWhileSavingStalledOneThread(t *testing.T) {
	runLeftWhileSaving(t, 1, leaveByFallingSilent)
}
func TestVyrLeftWhileSavingStalledDefaultThreads(t *testing.T) {
	runLeftWhileSaving(t, 0, leaveByFallingSilent)
}

type leaveMode int

const (
	leaveByClosing       leaveMode = iota // the client closes its connection
	leaveByFallingSilent                  // the client stops sending and reading; the server closes it
)

const (
	leftPlugin             = "Base.esm"
	evQuestProgressUpdated = 37
)

// One case: a requester simulating a cell of its own with a peer standing
// in it.
type leftCase struct {
	t                     *testing.T
	index                 int
	cell                  CellID
	requesterKey, peerKey ed25519.PrivateKey
	requester, peer       *GameClient
	silence               *silentConn
	requesterID, peerID   uint64
	// Set by the case's preparation, read by its check after the restart.
	container []byte
	expected  []byte
	epoch     uint64
	createdID uint64
}

func (c *leftCase) syncCell() []byte {
	return (&wireWriter{}).syncInterior(leftPlugin, c.cell.FormID).b
}

type leftChange struct {
	name string
	// Runs while saves succeed; returns the message the requester sends
	// once they fail.
	prepare func(c *leftCase) []byte
	// The log line (with the requester's player_id) that shows the server
	// applied the change.
	applied string
	// The event the peer hears of the change, exactly once; 0 for none.
	told byte
	// Checks the change against the restarted server, as the peer.
	saved func(c *leftCase, s *Server) error
}

func leftChanges() []leftChange {
	chest := func(c *leftCase) []byte {
		return (&wireWriter{}).u8(containerStaticReference).raw(placedReference(leftPlugin, 0xC1, c.cell.FormID)).b
	}
	seedChest := func(c *leftCase) {
		c.container = chest(c)
		c.requester.RequestWith(requestSeedContainerSnapshot, containerSnapshot(c.container, 0, leftPlugin, 0x1, 3))
		c.peer.WaitEvent(evContainerSnapshotUpdated, nil)
	}
	transfer := func(c *leftCase, direction byte, count uint32) []byte {
		w := (&wireWriter{}).u64(7).raw(c.container).u64(1).u8(direction).str(leftPlugin).u32(0x1).u16(0).u32(count)
		return append(requestMessage(900, requestContainerTransaction), w.b...)
	}
	containerHolds := func(c *leftCase, s *Server) error {
		peer := rejoin(c, s)
		if got := peer.RequestWith(requestContainerSnapshot, c.container); !bytes.Equal(got.Payload, c.expected) {
			return fmt.Errorf("the container answers % x, want % x", got.Payload, c.expected)
		}
		return nil
	}
	recordsInCell := func(want uint16) func(c *leftCase, s *Server) error {
		return func(c *leftCase, s *Server) error {
			peer := rejoin(c, s)
			got := peer.RequestWith(requestWorldMutationsForCell, c.syncCell())
			if got.Kind != responseWorldMutationsForCell || len(got.Payload) < 2 ||
				binary.LittleEndian.Uint16(got.Payload) != want {
				return fmt.Errorf("the cell answers kind %d % x, want %d records", got.Kind, got.Payload, want)
			}
			return nil
		}
	}
	createActor := func(c *leftCase, client *GameClient, operation uint64) ([]byte, uint64) {
		create := (&wireWriter{}).u64(operation).str(leftPlugin).u32(0xA0).syncInterior(leftPlugin, c.cell.FormID).
			vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
		created := client.RequestWith(requestCreateActor, create)
		if created.Kind != responseCreatedReference || len(created.Payload) < 18 || created.Payload[8] != outcomeCreated {
			c.t.Fatalf("actor creation answered kind %d % x", created.Kind, created.Payload)
		}
		actor := created.Payload[9:]
		return actor, binary.LittleEndian.Uint64(actor[1:9])
	}
	return []leftChange{
		{
			name: "container put",
			prepare: func(c *leftCase) []byte {
				seedChest(c)
				c.expected = containerSnapshot(c.container, 2, leftPlugin, 0x1, 5)
				return transfer(c, transferPut, 2)
			},
			applied: "container transaction answered", told: evContainerSnapshotUpdated, saved: containerHolds,
		},
		{
			name: "container take",
			prepare: func(c *leftCase) []byte {
				seedChest(c)
				c.expected = containerSnapshot(c.container, 2, leftPlugin, 0x1, 2)
				return transfer(c, transferTake, 1)
			},
			applied: "container transaction answered", told: evContainerSnapshotUpdated, saved: containerHolds,
		},
		{
			name: "container seeding",
			prepare: func(c *leftCase) []byte {
				c.container = chest(c)
				c.expected = containerSnapshot(c.container, 1, leftPlugin, 0x1, 3)
				return append(requestMessage(900, requestSeedContainerSnapshot),
					containerSnapshot(c.container, 0, leftPlugin, 0x1, 3)...)
			},
			applied: "container seed snapshot answered", told: evContainerSnapshotUpdated, saved: containerHolds,
		},
		{
			name: "world object creation",
			prepare: func(c *leftCase) []byte {
				return append(requestMessage(900, requestCreateWorldReference),
					createWorldReferencePayload(1, leftPlugin, 0x55, c.cell.FormID)...)
			},
			applied: "world reference created", told: evWorldMutationApplied, saved: recordsInCell(1),
		},
		{
			name: "actor creation",
			prepare: func(c *leftCase) []byte {
				return append(requestMessage(900, requestCreateActor),
					(&wireWriter{}).u64(1).str(leftPlugin).u32(0xA0).syncInterior(leftPlugin, c.cell.FormID).
						vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b...)
			},
			applied: "actor reference created",
			saved: func(c *leftCase, s *Server) error {
				// The answered id was saved, so the counter restored from the
				// save hands out a higher one.
				peer := rejoin(c, s)
				peer.MustSend(enterCellWithSyncMessage(peer.PlayerID, c.cell, leftPlugin), okAck)
				if _, next := createActor(c, peer, 2); next <= c.createdID {
					return fmt.Errorf("after the restart a new actor got id %d, at or below the first %d", next, c.createdID)
				}
				return nil
			},
		},
		{
			name: "roster death emptying a container",
			prepare: func(c *leftCase) []byte {
				actor, id := createActor(c, c.requester, 1)
				cell := c.syncCell()
				c.requester.MustSend(newMessage(reliableMagic, msgSeedActorRoster).raw(cell).u64(0).u16(1).
					raw(rosterEntryOf(actor, 0)).b, okAck)
				c.container = (&wireWriter{}).u8(containerRuntimeRef).u64(id).b
				c.requester.RequestWith(requestSeedContainerSnapshot, containerSnapshot(c.container, 0, leftPlugin, 0x1, 3))
				c.peer.WaitEvent(evContainerSnapshotUpdated, nil)
				c.expected = containerSnapshot(c.container, 0, leftPlugin, 0x1, 0)
				return newMessage(reliableMagic, msgReportActorRosterChange).raw(cell).u8(1).raw(rosterEntryOf(actor, 1)).b
			},
			applied: "actor roster change accepted", told: evActorRosterChanged, saved: containerHolds,
		},
		{
			name: "world mutation",
			prepare: func(c *leftCase) []byte {
				return newMessage(reliableMagic, msgReportWorldMutation).
					raw(openStateMutation(leftPlugin, c.cell.FormID, 0xC0, true)).u64(0).b
			},
			applied: "world mutation recorded", told: evWorldMutationApplied, saved: recordsInCell(1),
		},
		{
			name: "observation",
			prepare: func(c *leftCase) []byte {
				return openStateObservation(leftPlugin, c.cell.FormID, 0xD0, true, false)
			},
			applied: "world mutation recorded", told: evWorldMutationApplied, saved: recordsInCell(1),
		},
		{
			name: "quest progress",
			prepare: func(c *leftCase) []byte {
				c.requester.MustSend(newMessage(reliableMagic, msgInviteToParty).u64(c.peerID).b, okAck)
				c.peer.MustSend(newMessage(reliableMagic, msgRespondToPartyInvite).u64(c.requesterID).u8(1).b, okAck)
				report := questProgress(syncForm(leftPlugin, 0x60), "MQ01", 20, 1, 3)
				c.expected = questRecord(c.requesterID, report, 1)
				return newMessage(reliableMagic, msgReportQuestProgress).raw(report).b
			},
			applied: "recorded quest progress", told: evQuestProgressUpdated,
			saved: func(c *leftCase, s *Server) error {
				requester := DialGame(c.t, s.Addr, c.requesterKey)
				requester.Join("requester")
				got := requester.Request(requestQuestState)
				if !bytes.Equal(got.Payload, countedList(c.expected)) {
					return fmt.Errorf("the quest state answers % x, want % x", got.Payload, countedList(c.expected))
				}
				return nil
			},
		},
		{
			name: "global variable",
			prepare: func(c *leftCase) []byte {
				return newMessage(reliableMagic, msgReportGlobalVariable).
					raw(globalValue(syncForm(leftPlugin, 0x70), "modcounter", 2.5, 1)).b
			},
			applied: "recorded global variable", told: evGlobalVariableUpdated,
			saved: func(c *leftCase, s *Server) error {
				peer := rejoin(c, s)
				if got := peer.Request(requestGlobalVariableState); len(got.Payload) < 4 ||
					binary.LittleEndian.Uint32(got.Payload) != 1 {
					return fmt.Errorf("the global state answers % x, want one record", got.Payload)
				}
				return nil
			},
		},
		{
			name: "environment report",
			prepare: func(c *leftCase) []byte {
				w := newMessage(reliableMagic, msgReportEnvironmentSnapshot).u8(3).syncInterior(leftPlugin, c.cell.FormID)
				w.u64(c.epoch).u64(1).f32(1.5).f32(20).u8(0).u8(1).str(leftPlugin).u32(0x81A).u8(0).f32(0)
				c.expected = w.b[len(newMessage(reliableMagic, msgReportEnvironmentSnapshot).b):]
				return w.b
			},
			applied: "environment snapshot accepted", told: evApplyEnvironmentSnapshot,
			saved: func(c *leftCase, s *Server) error {
				peer := rejoin(c, s)
				asked := (&wireWriter{}).u8(3).syncInterior(leftPlugin, c.cell.FormID).b
				if got := peer.RequestWith(requestEnvironmentSnapshot, asked); !bytes.Equal(got.Payload, c.expected) {
					return fmt.Errorf("the cell's environment answers % x, want % x", got.Payload, c.expected)
				}
				return nil
			},
		},
	}
}

// rejoin joins the case's peer key to the restarted server.
func rejoin(c *leftCase, s *Server) *GameClient {
	peer := DialGame(c.t, s.Addr, c.peerKey)
	if id := peer.Join("peer"); id != c.peerID {
		c.t.Errorf("the peer came back as player %d, not %d", id, c.peerID)
	}
	return peer
}

// eventCounts counts, by kind, the events a client receives from now on.
type eventCounts struct {
	mu     sync.Mutex
	counts map[byte]int
	joined map[uint64]int // PlayerJoined events by player
}

func countEvents(c *GameClient) *eventCounts {
	e := &eventCounts{counts: map[byte]int{}, joined: map[uint64]int{}}
	go func() {
		for ev := range c.Events {
			e.mu.Lock()
			e.counts[ev.Kind]++
			if ev.Kind == evPlayerJoined {
				e.joined[ev.Player()]++
			}
			e.mu.Unlock()
		}
	}()
	return e
}

func (e *eventCounts) of(kind byte) int {
	e.mu.Lock()
	defer e.mu.Unlock()
	return e.counts[kind]
}

func (e *eventCounts) joinsOf(player uint64) int {
	e.mu.Lock()
	defer e.mu.Unlock()
	return e.joined[player]
}

// silentConn is a socket that drops everything in both directions once
// silent is set: to the server the client has vanished.
type silentConn struct {
	net.PacketConn
	silent int32
}

func (s *silentConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := s.PacketConn.ReadFrom(p)
		if err != nil || atomic.LoadInt32(&s.silent) == 0 {
			return n, addr, err
		}
	}
}

func (s *silentConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if atomic.LoadInt32(&s.silent) != 0 {
		return len(p), nil
	}
	return s.PacketConn.WriteTo(p, addr)
}

// dialLeaving opens the requester's connection; in the silent mode over a
// socket that can fall silent.
func dialLeaving(t *testing.T, addr string, key ed25519.PrivateKey, mode leaveMode) (*GameClient, *silentConn) {
	t.Helper()
	if mode == leaveByClosing {
		return DialGame(t, addr, key), nil
	}
	socket, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { socket.Close() })
	silence := &silentConn{PacketConn: socket}
	conn, err := dialOver(silence, addr, ClientConfig())
	if err != nil {
		t.Fatalf("dial: %v", err)
	}
	t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	c := &GameClient{t: t, Conn: conn, Key: key, Events: make(chan ServerEvent, 1024), Datagrams: make(chan []byte, 1024)}
	go c.acceptEvents()
	go c.receiveDatagrams()
	return c, silence
}

func leave(c *GameClient, silence *silentConn) {
	if silence != nil {
		atomic.StoreInt32(&silence.silent, 1)
		return
	}
	_ = c.Conn.CloseWithError(0, "gone")
}

// leftApplied waits until the server logged `message` for `player` after
// `from` bytes of its output.
func leftApplied(t *testing.T, s *Server, from int, message string, player uint64) {
	t.Helper()
	want := "player_id=" + strconv.FormatUint(player, 10)
	for deadline := time.Now().Add(20 * time.Second); ; {
		for _, line := range strings.Split(s.Output()[from:], "\n") {
			if logMessage(line) == message && strings.Contains(line+" ", want+" ") {
				return
			}
		}
		if time.Now().After(deadline) {
			t.Fatalf("no %q for player %d", message, player)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func runLeftWhileSaving(t *testing.T, threads int, mode leaveMode) {
	withTransportThreads(t, threads, func(t *testing.T) { leftWhileSaving(t, mode) })
}

func leftWhileSaving(t *testing.T, mode leaveMode) {
	dir := t.TempDir()
	config := gameConfig(0) + "\n[globals]\nextra_allowed_globals = [\"ModCounter\"]\n"
	s := launchListening(t, dir, config)
	logOutputOnFailure(t, s)

	changes := leftChanges()
	cases := make([]*leftCase, len(changes))
	messages := make([][]byte, len(changes))
	for i, change := range changes {
		c := &leftCase{t: t, index: i, cell: CellID{FormID: 0x4000 + uint32(i)*0x10},
			requesterKey: newKey(t), peerKey: newKey(t)}
		c.requester, c.silence = dialLeaving(t, s.Addr, c.requesterKey, mode)
		c.requesterID = c.requester.Join("requester")
		c.peer = DialGame(t, s.Addr, c.peerKey)
		c.peerID = c.peer.Join("peer")
		c.requester.MustSend(enterCellWithSyncMessage(c.requesterID, c.cell, leftPlugin), okAck) // it simulates the cell
		if change.name == "environment report" {
			c.epoch = leaseEpoch(t, c)
		}
		c.peer.MustSend(enterCellWithSyncMessage(c.peerID, c.cell, leftPlugin), okAck)
		messages[i] = change.prepare(c)
		cases[i] = c
	}
	// The join waits for its identity record like a change.
	joinerKey := newKey(t)
	joiner, joinerSilence := dialLeaving(t, s.Addr, joinerKey, mode)
	challenge := joiner.Challenge()
	counts := make([]*eventCounts, len(cases))
	for i, c := range cases {
		counts[i] = countEvents(c.peer)
	}

	from := len(s.Output())
	unblock := blockSaves(t, dir)
	for i, c := range cases {
		go func(c *leftCase, message []byte) { _, _ = Exchange(c.requester.Conn, message) }(c, messages[i])
	}
	go func() { _, _ = Exchange(joiner.Conn, connectLocalMessage(joinerKey, challenge, "joiner")) }()
	for i, c := range cases {
		leftApplied(t, s, from, changes[i].applied, c.requesterID)
		if changes[i].name == "actor creation" {
			c.createdID = loggedActorID(t, s, from, c.requesterID)
		}
	}
	joinerID := loggedJoin(t, s, from)
	s.WaitLog("failed to write server save game")

	for _, c := range cases {
		leave(c.requester, c.silence)
	}
	leave(joiner, joinerSilence)
	// Every requester, and the joiner, is gone before the disk comes back.
	wait := 10 * time.Second
	if mode == leaveByFallingSilent {
		wait = 60 * time.Second // the server's idle timeout is 30 s
	}
	waitDisconnects(t, s, from, len(cases)+1, wait)
	for i := range cases {
		if changes[i].told != 0 && counts[i].of(changes[i].told) != 0 {
			t.Errorf("%s: the peer heard of the change before it was saved", changes[i].name)
		}
		if n := counts[i].joinsOf(joinerID); n != 0 {
			t.Errorf("%s: the peer heard of a join that was not saved", changes[i].name)
		}
	}

	unblock()
	s.WaitLogWithin("server save game written again after failed attempts", 15*time.Second)
	for i, c := range cases {
		if changes[i].told == 0 {
			continue
		}
		for deadline := time.Now().Add(10 * time.Second); counts[i].of(changes[i].told) == 0; {
			if time.Now().After(deadline) {
				t.Errorf("%s: the peer never heard of the change", changes[i].name)
				break
			}
			time.Sleep(20 * time.Millisecond)
		}
		// The server still answers everyone.
		if got := c.peer.Request(requestListPlayers); got.Kind != responsePlayerList {
			t.Errorf("%s: the peer's player list was answered kind %d", changes[i].name, got.Kind)
		}
	}
	time.Sleep(500 * time.Millisecond) // room for a second telling
	for i := range cases {
		if changes[i].told != 0 && counts[i].of(changes[i].told) != 1 {
			t.Errorf("%s: the peer heard of the change %d times, want once", changes[i].name, counts[i].of(changes[i].told))
		}
		if n := counts[i].joinsOf(joinerID); n != 0 {
			t.Errorf("%s: the peer heard of the left joiner's join %d times", changes[i].name, n)
		}
	}
	for _, line := range strings.Split(s.Output()[from:], "\n") {
		if strings.Contains(line, "target has no registered connection") {
			t.Errorf("something was sent toward a connection that is gone: %s", line)
		}
	}
	s.Kill(t)

	again := launchListening(t, dir, config)
	logOutputOnFailure(t, again)
	for i, c := range cases {
		if err := changes[i].saved(c, again); err != nil {
			t.Errorf("%s, after the restart: %v", changes[i].name, err)
		}
	}
	back := DialGame(t, again.Addr, joinerKey)
	if id := back.Join("joiner"); id != joinerID {
		t.Errorf("the joiner came back as player %d, not the saved %d", id, joinerID)
	}
}

// leaseEpoch is the epoch of the interior's environment lease, assigned to
// the case's requester when it entered.
func leaseEpoch(t *testing.T, c *leftCase) uint64 {
	t.Helper()
	ev := c.requester.WaitEvent(evEnvironmentAssigned, func(ev ServerEvent) bool {
		r := &wireReader{b: ev.Payload}
		return r.u8() == 3 && r.u8() == cellKindInterior && r.str() == leftPlugin && r.u32() == c.cell.FormID
	})
	r := &wireReader{b: ev.Payload}
	r.u8()
	r.u8()
	r.str()
	r.u32()
	r.u64() // simulator
	epoch := r.u64()
	if r.err != nil {
		t.Fatalf("lease event % x: %v", ev.Payload, r.err)
	}
	return epoch
}

func loggedActorID(t *testing.T, s *Server, from int, player uint64) uint64 {
	t.Helper()
	for _, line := range strings.Split(s.Output()[from:], "\n") {
		if logMessage(line) == "actor reference created" && logField(line, "player_id") == fmt.Sprint(player) {
			id, err := strconv.ParseUint(logField(line, "id"), 10, 64)
			if err == nil {
				return id
			}
		}
	}
	t.Fatalf("no actor creation logged for player %d", player)
	return 0
}

// loggedJoin waits for the joiner's registration and returns its player.
func loggedJoin(t *testing.T, s *Server, from int) uint64 {
	t.Helper()
	for deadline := time.Now().Add(20 * time.Second); ; {
		for _, line := range strings.Split(s.Output()[from:], "\n") {
			if logMessage(line) == "registered QUIC connection for player" {
				if id, err := strconv.ParseUint(logField(line, "player_id"), 10, 64); err == nil {
					return id
				}
			}
		}
		if time.Now().After(deadline) {
			t.Fatal("the joiner was never registered")
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// waitDisconnects waits until `count` players have disconnected since `from`.
func waitDisconnects(t *testing.T, s *Server, from, count int, limit time.Duration) {
	t.Helper()
	for deadline := time.Now().Add(limit); strings.Count(s.Output()[from:], "client disconnected") < count; {
		if time.Now().After(deadline) {
			t.Fatalf("%d of %d leaving clients were disconnected within %v",
				strings.Count(s.Output()[from:], "client disconnected"), count, limit)
		}
		time.Sleep(50 * time.Millisecond)
	}
}
