// Co-users of one network (a household, a campus, one carrier's NAT): when
// their network's share of a table is full, room comes from whoever in it
// holds the most, never from a player holding no more than its own share.
package e2e

import (
	"fmt"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
)

// createActorsIn has `c`, simulating the interior `room`, create `count`
// actors there from operation `firstOp` on, `workers` at a time, and
// returns how many were created.
func createActorsIn(c *GameClient, room uint32, firstOp uint64, count, workers int) int {
	var next, created int64
	var wg sync.WaitGroup
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				i := atomic.AddInt64(&next, 1) - 1
				if i >= int64(count) {
					return
				}
				create := (&wireWriter{}).u64(firstOp+uint64(i)).str(griefPlugin).u32(0xA0).
					syncInterior(griefPlugin, room).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
				answer, err := Exchange(c.Conn, append(requestMessage(uint64(1000+i), requestCreateActor), create...))
				if err != nil {
					return
				}
				if resp, err := decodeResponse(answer); err == nil && resp.Kind == responseCreatedReference &&
					len(resp.Payload) > 8 && resp.Payload[8] == outcomeCreated {
					atomic.AddInt64(&created, 1)
				}
			}
		}()
	}
	wg.Wait()
	return int(created)
}

// Four keys of one address fill their /24's four shares of created actors
// (4,096 actors each). A simulator of another address of that /24, holding
// none, still creates actors, before and after a restart; a fifth key of
// the heavy address is refused while the four, each within its share, hold
// them, and after a restart too: the save does not name who made the heavy
// address's actors, so none of them is given up for a key behind it.
func TestVyrCoUsersOfANetworkDoNotLockOutAPlayersCreations(t *testing.T) {
	const share, heavy, honestAddress = 4096, "127.0.0.3", "127.0.0.2"
	dir := t.TempDir()
	s := launchListening(t, dir, gameConfig(0))
	logOutputOnFailure(t, s)
	player := func(s *Server, source, name string, key []byte, room uint32) *GameClient {
		c := dialGameFrom(t, source, s.Addr)
		if key != nil {
			c.Key = key
		}
		id := c.Join(name)
		c.MustSend(enterCellWithSyncMessage(id, CellID{FormID: room}, griefPlugin), okAck)
		return c
	}
	var wg sync.WaitGroup
	made := make([]int, 4)
	for k := 0; k < 4; k++ {
		c := player(s, heavy, fmt.Sprintf("co-user %d", k), nil, 0x7B00+uint32(k))
		wg.Add(1)
		go func(k int) {
			defer wg.Done()
			made[k] = createActorsIn(c, 0x7B00+uint32(k), 1, share, 32)
		}(k)
	}
	wg.Wait()
	for k, n := range made {
		if n != share {
			t.Fatalf("co-user %d created %d actors, want its share of %d", k, n, share)
		}
	}
	if n := createActorsIn(player(s, heavy, "fifth co-user", nil, 0x7B04), 0x7B04, 1, 1, 1); n != 0 {
		t.Fatalf("a fifth key of the heavy address created %d actors", n)
	}

	honestKey := newKey(t)
	if n := createActorsIn(player(s, honestAddress, "honest", honestKey, 0x7B10), 0x7B10, 1, 10, 4); n != 10 {
		t.Fatalf("the honest simulator of the co-users' /24 created %d of 10 actors", n)
	}
	s.Kill(t)

	again := launchListening(t, dir, gameConfig(0))
	logOutputOnFailure(t, again)
	if n := createActorsIn(player(again, honestAddress, "honest", honestKey, 0x7B10), 0x7B10, 100, 10, 4); n != 10 {
		t.Fatalf("after a restart the honest simulator created %d of 10 actors", n)
	}
	if n := createActorsIn(player(again, heavy, "co-user behind the heavy address", nil, 0x7B11), 0x7B11, 1, 10, 4); n != 0 {
		t.Fatalf("after a restart a new key behind the heavy address created %d actors in the place of restored ones", n)
	}
}

// Keys of one address of the builder's /24, only visiting the builder's
// workshop, report made-up records with long names there until their
// network's quarter of the cell is full. The builder, of another address of that /24, still
// places its objects and has its door reports accepted in its own workshop.
func TestVyrACoUserVisitingDoesNotLockABuilderOutOfItsWorkshop(t *testing.T) {
	if placed, doors := builderBesideVisitors(t, 0x7C01, "127.0.0.2", "127.0.0.3"); placed != 10 || doors != 10 {
		t.Fatalf("in its own workshop the builder placed %d of 10 objects and had %d of 10 door reports accepted",
			placed, doors)
	}
}

// Two visitor keys behind the builder's own address (one NAT) report
// made-up records with long names in its workshop until that address's
// quarter of the cell is full, each holding far more than a visitor's
// share (2,047 records). The builder, a co-user of that address holding no
// visitor's records, still places its objects and has its door reports
// accepted: each takes the place of the heavier visitor's oldest record.
func TestVyrCoUsersBehindABuildersAddressDoNotLockItOutOfItsWorkshop(t *testing.T) {
	if placed, doors := builderBesideVisitors(t, 0x7C02, "127.0.0.4", "127.0.0.4"); placed != 10 || doors != 10 {
		t.Fatalf("behind its visitors' address the builder placed %d of 10 objects and had %d of 10 door reports accepted",
			placed, doors)
	}
}

// builderBesideVisitors has a builder on `builderAddress` simulate
// `workshop` while two visitor keys on `visitorAddress` report made-up
// records with long names there until refused (two keys, as one key's
// share of the server's records ends first with these records; the
// quarter of the cell one address or network may hold is 4,194,240 bytes,
// about 8,800 of them). It then has the builder place 10 objects and send
// 10 door reports, and returns how many of each were accepted.
func builderBesideVisitors(t *testing.T, workshop uint32, builderAddress, visitorAddress string) (placed, doors int) {
	t.Helper()
	long := strings.Repeat("x", 250) + ".esp"
	s := startGameServer(t, 0)
	builder := dialGameFrom(t, builderAddress, s.Addr)
	builderID := builder.Join("builder")
	builder.MustSend(enterCellWithSyncMessage(builderID, CellID{FormID: workshop}, griefPlugin), okAck) // simulates it
	// Its game runs on while the visitors report, however long a loaded
	// machine makes that: a world that stops ticking hands its cell over.
	ticking := make(chan struct{})
	defer close(ticking)
	go keepTickingOn(builder.Conn, builderID, interiorCell(workshop), ticking)
	var accepted [2]int64
	var wg sync.WaitGroup
	for k := 0; k < 2; k++ {
		visitor := dialGameFrom(t, visitorAddress, s.Addr)
		visitorID := visitor.Join(fmt.Sprintf("visitor %d", k))
		visitor.MustSend(enterCellWithSyncMessage(visitorID, CellID{FormID: workshop}, griefPlugin), okAck)
		var refused atomic.Bool
		for w := 0; w < 45; w++ {
			wg.Add(1)
			go func(k int, first uint32) {
				defer wg.Done()
				for n := first; !refused.Load(); n += 45 {
					answer, err := Exchange(visitor.Conn, worldReport(madeUpOpenState(long, griefPlugin, workshop, n), 0))
					if err != nil {
						t.Errorf("visitor report %d: %v", n, err)
						return
					}
					if string(answer) != okAck {
						refused.Store(true)
						return
					}
					atomic.AddInt64(&accepted[k], 1)
				}
			}(k, uint32(k*1_000_000+w))
		}
	}
	wg.Wait()
	if !strings.Contains(s.Output(), "bound=cell address block") {
		t.Fatalf("the visitors did not reach their quarter of the cell:\n%s", s.Output())
	}
	t.Logf("the visitors had %d and %d records accepted", accepted[0], accepted[1])

	for i := 0; i < 10; i++ {
		create := createWorldReferencePayload(uint64(100+i), griefPlugin, 0x55, workshop)
		if resp := builder.RequestWith(requestCreateWorldReference, create); resp.Kind == responseCreatedReference &&
			len(resp.Payload) > 8 && resp.Payload[8] == outcomeCreated {
			placed++
		}
		door := openStateMutation(griefPlugin, workshop, 0xD00+uint32(i), i%2 == 0)
		if builder.Send(worldReport(door, 0)) == okAck {
			doors++
		}
	}
	return placed, doors
}

// madeUpOpenState is an open-state change of a made-up reference of the
// plug-in `referencePlugin`, filed under `cellPlugin`'s interior `cellForm`.
func madeUpOpenState(referencePlugin, cellPlugin string, cellForm, referenceForm uint32) []byte {
	w := &wireWriter{}
	w.syncInterior(cellPlugin, cellForm)
	w.u8(referenceStaticPlaced).str(referencePlugin).u32(referenceForm).syncInterior(cellPlugin, cellForm).u8(0)
	return w.u8(worldMutationOpenStateChanged).u8(1).b
}
