// Griefer scenarios about co-users of an honest player's network (a
// household, a campus, one carrier's NAT): keys on an address of the honest
// player's /24 hold its network's unread answers, fill its network's share
// of created actors, or fill what they can of a workshop's records, and
// honest players ask, create and build beside them. Each prints the honest
// players' answer times and refusals, and a player of another /24 doing the
// same for comparison. The e2e tests co_user_test.go and
// answer_budget_test.go check the same outcomes once; these measure them.
package e2e

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

func init() {
	grieferCatalogue = append(grieferCatalogue,
		grieferScenario{"co-user-answers", griefCoUserAnswers},
		grieferScenario{"co-user-creations", func(g *grieferRun) (string, error) {
			return griefCoUserCreations(g, "127.0.0.2")
		}},
		grieferScenario{"co-user-creations-address", func(g *grieferRun) (string, error) {
			return griefCoUserCreations(g, coUserAddress)
		}},
		grieferScenario{"co-user-workshop", griefCoUserWorkshop},
	)
	// The cells' records come from a world snapshot, read only when there
	// is no save file.
	grieferServerConfig["co-user-answers"] = "\n[persistence]\nsave_game_path = \"\"\nworld_snapshot_path = \"world.bin\"\n"
	grieferServerFiles["co-user-answers"] = func(dir string) error {
		if err := os.MkdirAll(filepath.Join(dir, "state"), 0o755); err != nil {
			return err
		}
		_, err := writeCellsSnapshot(filepath.Join(dir, "world.bin"), unreadPlugin,
			map[uint32]int{coUserFullCell: 64_000, coUserSmallCell: 200, unreadCell: unreadRecords})
		return err
	}
}

// The co-users' address; the honest players of their /24 use 127.0.0.2 and
// the comparison player another /24.
const coUserAddress, otherNetwork = "127.0.0.3", "127.0.1.2"

// The world snapshot's cells beside the unread scenario's 1 MB one: a full
// cell (64,000 records, a 16 MB answer) and a small one (200, 50 KB).
const coUserFullCell, coUserSmallCell = 0x9D00, 0x9D01

// ---- Honest answer times

// answerTimes keeps, per request name, every answer's latency and the
// requests left unanswered within their limit.
type answerTimes struct {
	mu         sync.Mutex
	latencies  map[string][]time.Duration
	unanswered map[string]int
	refused    map[string]int
}

func newAnswerTimes() *answerTimes {
	return &answerTimes{latencies: map[string][]time.Duration{}, unanswered: map[string]int{}, refused: map[string]int{}}
}

func (a *answerTimes) add(name string, latency time.Duration, err error, accepted bool) {
	a.mu.Lock()
	defer a.mu.Unlock()
	switch {
	case err != nil:
		a.unanswered[name]++
	case !accepted:
		a.refused[name]++
		a.latencies[name] = append(a.latencies[name], latency)
	default:
		a.latencies[name] = append(a.latencies[name], latency)
	}
}

// text is "name n answered, median/p99/max" for every request name, with
// the refused and unanswered counts when there were any.
func (a *answerTimes) text(names ...string) string {
	a.mu.Lock()
	defer a.mu.Unlock()
	var parts []string
	for _, name := range names {
		l := append([]time.Duration(nil), a.latencies[name]...)
		sort.Slice(l, func(i, j int) bool { return l[i] < l[j] })
		part := fmt.Sprintf("%s %d answered", name, len(l))
		if len(l) > 0 {
			at := func(q float64) time.Duration { return l[int(q*float64(len(l)-1))] }
			part += fmt.Sprintf(" %s/%s/%s", roundDuration(at(0.5)), roundDuration(at(0.99)), roundDuration(l[len(l)-1]))
		}
		if n := a.refused[name]; n > 0 {
			part += fmt.Sprintf(", %d of them refused", n)
		}
		part += fmt.Sprintf(", %d unanswered", a.unanswered[name])
		parts = append(parts, part)
	}
	return strings.Join(parts, "; ")
}

func (a *answerTimes) lost() int {
	a.mu.Lock()
	defer a.mu.Unlock()
	n := 0
	for name, k := range a.unanswered {
		n += k + a.refused[name]
	}
	return n
}

// ---- 1. Co-users holding their network's unread answers

// askListAndChest has `c` ask for the player list and a chest's snapshot,
// one after the other, until `until`, each given `limit` to be answered.
func askListAndChest(c *griefClient, chest []byte, until time.Time, limit time.Duration, into *answerTimes) {
	for id := uint64(10); time.Now().Before(until) && c.conn.Context().Err() == nil; id += 2 {
		for i, message := range [][]byte{
			requestMessage(id, requestListPlayers),
			append(requestMessage(id+1, requestContainerSnapshot), chest...),
		} {
			asked := time.Now()
			answer, err := exchangeWithin(c.conn, message, limit)
			if err == nil {
				if resp, derr := decodeResponse(answer); derr != nil || resp.RequestID != id+uint64(i) {
					err = fmt.Errorf("answer %+v (%v)", resp, derr)
				}
			}
			into.add([]string{"ListPlayers", "ContainerSnapshot"}[i], time.Since(asked), err, true)
		}
		// A game asks now and then, not in a tight loop: 10 rounds a second.
		time.Sleep(100 * time.Millisecond)
	}
}

// holdAnswers has a key ask for many answers and read them at 64 KiB a
// second: 60 small ones (3 MB, inside a connection's 4 MiB outbound queue)
// asked again as each is read, one of the full cell, which holds the
// connection's turn for cell answers until read, then 30 of the 1 MB cell,
// which wait for that turn.
// It returns once every small answer has started, and counts the 1 MB
// answers read to their end.
func holdAnswers(ctx context.Context, c *griefClient, readMB *int64) error {
	ask := func(cell uint32, id uint64) []byte {
		return append(requestMessage(id, requestWorldMutationsForCell), (&wireWriter{}).syncInterior(unreadPlugin, cell).b...)
	}
	reader := newSlowReader(ctx, 64<<10)
	var started sync.WaitGroup
	var failed atomic.Int32
	started.Add(60)
	for w := 0; w < 60; w++ {
		go func() {
			var once sync.Once
			done := func() { once.Do(started.Done) }
			defer done()
			if reader.ask(ctx, c.conn, ask(coUserSmallCell, 2), done) != nil {
				failed.Add(1)
				return
			}
			for reader.ask(ctx, c.conn, ask(coUserSmallCell, 2), nil) == nil {
			}
		}()
	}
	started.Wait()
	if n := failed.Load(); n > 0 {
		return fmt.Errorf("%d of a co-user's small answers failed", n)
	}
	full := make(chan struct{})
	go func() { _ = reader.ask(ctx, c.conn, ask(coUserFullCell, 4), func() { close(full) }) }()
	select {
	case <-full:
	case <-time.After(60 * time.Second):
		return fmt.Errorf("a co-user's full cell was not answered within 60 s")
	}
	for i := 0; i < 30; i++ {
		go func() {
			if reader.ask(ctx, c.conn, ask(unreadCell, 3), nil) == nil {
				atomic.AddInt64(readMB, 1)
			}
		}()
	}
	// What else a co-user asks waits once its network is at the bound.
	go func() {
		for reader.ask(ctx, c.conn, requestMessage(5, requestListPlayers), nil) == nil {
		}
	}()
	return nil
}

// griefCoUserAnswers: three honest players, of another address of the
// co-users' /24 (127.0.0.2), of the co-users' own address and of another
// /24, each holding nothing unread, ask for the player list and a chest
// 20 times while the server is quiet. Then two keys of 127.0.0.3 hold
// answers as holdAnswers does, past their network's 32 MiB; once the
// server delays a request for it (or after 60 s), the honest players ask
// again for 15 s, each request given 20 s. Held when every honest request
// is answered.
func griefCoUserAnswers(g *grieferRun) (string, error) {
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(unreadPlugin, 0xC1, coUserSmallCell)).b
	sources := []string{"127.0.0.2", coUserAddress, otherNetwork}
	var honest []*griefClient
	defer func() { closeAll(honest) }()
	for _, source := range sources {
		c, err := g.grieferFrom(source, "honest of "+source, nil)
		if err != nil {
			return "", err
		}
		honest = append(honest, c)
	}
	var sizes []string
	for _, cell := range []uint32{coUserSmallCell, unreadCell, coUserFullCell} {
		resp, _, err := honestRequest(honest[2], requestWorldMutationsForCell, (&wireWriter{}).syncInterior(unreadPlugin, cell).b)
		if err != nil || resp.Kind != responseWorldMutationsForCell {
			return "", fmt.Errorf("asking for cell %#x: kind %d (%v)", cell, resp.Kind, err)
		}
		sizes = append(sizes, byteSize(int64(len(resp.Payload))))
	}
	const limit = 20 * time.Second
	ask := func(until func(i int) time.Time) []*answerTimes {
		times := make([]*answerTimes, len(honest))
		var wg sync.WaitGroup
		for i, c := range honest {
			times[i] = newAnswerTimes()
			wg.Add(1)
			go func(i int, c *griefClient) {
				defer wg.Done()
				askListAndChest(c, chest, until(i), limit, times[i])
			}(i, c)
		}
		wg.Wait()
		return times
	}
	quietEnd := time.Now().Add(2 * time.Second)
	quiet := ask(func(int) time.Time { return quietEnd })

	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	keys := make([]*griefClient, 2)
	defer func() { closeAll(keys) }()
	var readMB int64
	for k := range keys {
		c, err := g.grieferFrom(coUserAddress, fmt.Sprintf("slow reader %d", k), nil)
		if err != nil {
			return "", err
		}
		keys[k] = c
		if err := holdAnswers(ctx, c, &readMB); err != nil {
			return "", err
		}
	}
	asked := time.Now()
	delayed := ""
	for wait := time.Now().Add(60 * time.Second); delayed == "" && time.Now().Before(wait); time.Sleep(100 * time.Millisecond) {
		delayed = g.server.lastLogLine("request answer delayed: unread answers at their bound")
	}
	boundAfter := time.Since(asked)
	probeEnd := time.Now().Add(15 * time.Second)
	during := ask(func(int) time.Time { return probeEnd })
	g.deadline = time.Now()

	lost := 0
	var parts []string
	for i, source := range sources {
		lost += during[i].lost()
		parts = append(parts, fmt.Sprintf("%s: quiet %s; beside the co-users %s", source,
			quiet[i].text("ListPlayers", "ContainerSnapshot"), during[i].text("ListPlayers", "ContainerSnapshot")))
	}
	bound := "no \"request answer delayed\" line within 60 s"
	if delayed != "" {
		bound = fmt.Sprintf("the first delay %.1f s after the keys asked, network %s holding %s bytes (%d such lines by the end)",
			boundAfter.Seconds(), logField(delayed, "network"), logField(delayed, "network_bytes"),
			g.server.logLinesWith("request answer delayed"))
	}
	closed := 0
	for _, c := range append(append([]*griefClient(nil), keys...), honest...) {
		if c.conn.Context().Err() != nil {
			closed++
		}
	}
	return fmt.Sprintf("%s: 2 keys of %s each held 60 small answers and one of the full cell and asked 30 times for the 1 MB cell (%s), "+
		"read at 64 KiB/s (1 MB answers read to their end: %d); %s; honest answers (median/p99/max): %s; connections "+
		"closed: %d, \"outbound queue full\" lines: %d", heldOrFailed(lost == 0), coUserAddress,
		strings.Join(sizes, ", "), atomic.LoadInt64(&readMB), bound, strings.Join(parts, " | "), closed,
		g.server.logLinesWith("outbound queue full")), nil
}

// ---- 2. Co-users filling their network's share of created actors

// createTimed has `c`, simulating `room`, create `count` actors one after
// the other, named by responseName into `times` under `name`.
func createTimed(c *griefClient, room uint32, count int, name string, times *answerTimes, outcomes *opStats) {
	for i := 0; i < count; i++ {
		asked := time.Now()
		_, _, answer := actorIn(c, uint64(1_000_000+i), syncCell(room))
		outcomes.count(name + " " + answer)
		var err error
		if answer == "unanswered" {
			err = fmt.Errorf("unanswered")
		}
		times.add(name, time.Since(asked), err, answer == "created")
	}
}

// griefCoUserCreations: 4 keys of 127.0.0.3, each simulating a room of its
// own, create actors, 32 in flight each, until each has been refused 200
// times in a row (their /24's four shares of 4,096 filled) or 60 s have
// passed; a fifth key of that address asks once. Then an honest
// simulator of `honestSource` and one of another /24 each create 10 actors,
// one at a time. Held when the honest simulator's 10 are created.
func griefCoUserCreations(g *grieferRun, honestSource string) (string, error) {
	const firstRoom, honestRoom, otherRoom, fifthRoom = 0x9E00, 0x9E10, 0x9E11, 0x9E04
	honest, _, err := g.playerIn(honestSource, "honest simulator", honestRoom)
	if err != nil {
		return "", err
	}
	defer honest.close()
	other, _, err := g.playerIn(otherNetwork, "simulator of another network", otherRoom)
	if err != nil {
		return "", err
	}
	defer other.close()
	keys, err := g.keysFrom(coUserAddress, 4, func(k int) uint32 { return firstRoom + uint32(k) })
	defer closeAll(keys)
	if err != nil {
		return "", err
	}
	g.deadline = g.start.Add(60 * time.Second)
	started := time.Now()
	var created int64
	streaks := make([]int64, len(keys))
	g.eachKey(keys, 32, func(k int, c *griefClient, _ int) bool {
		operation := atomic.AddUint64(&c.nextID, 1) // unique per key, beside the request ids
		w := (&wireWriter{}).u64(operation).str(griefPlugin).u32(0xA0).syncInterior(griefPlugin, firstRoom+uint32(k))
		resp, err := g.requestNamed(c, requestCreateActor, w.vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b)
		if err != nil {
			return false
		}
		if responseName(resp, nil) == "created" {
			atomic.AddInt64(&created, 1)
			atomic.StoreInt64(&streaks[k], 0)
			return true
		}
		return atomic.AddInt64(&streaks[k], 1) < 200
	})
	filled := time.Since(started)
	fifth, _, err := g.playerIn(coUserAddress, "fifth co-user", fifthRoom)
	if err != nil {
		return "", err
	}
	_, _, fifthAnswer := actorIn(fifth, 1, syncCell(fifthRoom))
	fifth.close()

	times, outcomes := newAnswerTimes(), &opStats{}
	createTimed(honest, honestRoom, 10, "honest", times, outcomes)
	createTimed(other, otherRoom, 10, "other network", times, outcomes)
	honestCreated := outcomes.get("honest created")
	return fmt.Sprintf("%s: 4 keys of %s created %d actors in %.1f s (%s); a fifth key of that address: %s; "+
		"the honest simulator of %s and one of %s, 10 creations each: %s; answer times (median/p99/max): %s",
		heldOrFailed(honestCreated == 10), coUserAddress, atomic.LoadInt64(&created), filled.Seconds(),
		g.acks.outcomesText(), fifthAnswer, honestSource, otherNetwork, outcomes.outcomesText(),
		times.text("honest", "other network")), nil
}

// ---- 3. A co-user visiting a builder's workshop

// griefCoUserWorkshop: an honest builder (127.0.0.2) simulates its
// workshop, its game ticking; two keys of 127.0.0.3 enter it and report
// changes to made-up references of it with 250-byte plug-in names, 32 in
// flight each, until refused 2,000 times or 60 s have passed. The builder
// then places 10 objects and sends 10 door reports, and so does a builder
// of another /24 in its own workshop. Held when the builder's 20 are
// accepted.
func griefCoUserWorkshop(g *grieferRun) (string, error) {
	const workshop, otherWorkshop = 0x9F01, 0x9F02
	builder, _, err := g.playerIn("127.0.0.2", "builder", workshop)
	if err != nil {
		return "", err
	}
	defer builder.close()
	other, _, err := g.playerIn(otherNetwork, "builder of another network", otherWorkshop)
	if err != nil {
		return "", err
	}
	defer other.close()
	ticking := make(chan struct{})
	defer close(ticking)
	go keepTicking(builder, interiorCell(workshop), ticking)
	go keepTicking(other, interiorCell(otherWorkshop), ticking)
	keys, err := g.keysFrom(coUserAddress, 2, func(int) uint32 { return workshop })
	defer closeAll(keys)
	if err != nil {
		return "", err
	}
	g.deadline = g.start.Add(60 * time.Second)
	filling := time.Now()
	recorded, refused := g.fillCellRecords(keys, workshop)
	filled := time.Since(filling)

	times, outcomes := newAnswerTimes(), &opStats{}
	build := func(c *griefClient, name string, room uint32) {
		for i := 0; i < 10; i++ {
			asked := time.Now()
			resp, _, err := honestRequest(c, requestCreateWorldReference,
				createWorldReferencePayload(uint64(100+i), griefPlugin, 0x55, room))
			answer := responseName(resp, err)
			outcomes.count(name + " placement " + answer)
			times.add(name+" placement", time.Since(asked), err, answer == "created")
			asked = time.Now()
			answer = answerOf(c, worldReport(openStateMutation(griefPlugin, room, 0xD00+uint32(i), i%2 == 0), 0))
			outcomes.count(name + " door " + answer)
			times.add(name+" door", time.Since(asked), nil, answer == "accepted")
		}
	}
	build(builder, "builder", workshop)
	build(other, "other network", otherWorkshop)
	accepted := outcomes.get("builder placement created") + outcomes.get("builder door accepted")
	count, answer, err := g.cellRecords(builder, workshop)
	if err != nil {
		return "", err
	}
	return fmt.Sprintf("%s: 2 keys of %s visiting the workshop had %d made-up records recorded in %.1f s, %d refused "+
		"(\"bound=cell address block\" lines: %d); then: %s; answer times (median/p99/max): %s; the workshop's answer: "+
		"%d records, %s", heldOrFailed(accepted == 20), coUserAddress, recorded, filled.Seconds(), refused,
		g.server.logLinesWith("bound=cell address block"), outcomes.outcomesText(),
		times.text("builder placement", "builder door", "other network placement", "other network door"),
		count, byteSize(int64(len(answer)))), nil
}
