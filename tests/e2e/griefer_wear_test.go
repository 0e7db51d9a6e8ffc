// Griefer scenarios about what a few addresses could wear down and what a
// name, a wait or a carried object could take from an honest player: a
// lone player's cell name, a carried object under a real cell's id, an
// actor that left its roster, a walk whose messages cross, a creation
// retried after a kill, the created-actor table, an honest builder's
// workshop filled by loaders, answers left unread, log volume from one
// address, shares per network and a co-user's keys behind one address.
// Each has honest players on addresses of their own do what a game does
// beside the griefers, and prints what they got, how the griefers were
// answered and whether the honest outcome held (griefer_kept_test.go has
// the helpers).
package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func init() {
	grieferCatalogue = append(grieferCatalogue,
		grieferScenario{"lone-name", griefLoneName},
		grieferScenario{"carried-name", griefCarriedName},
		grieferScenario{"left-roster", griefLeftRoster},
		grieferScenario{"crossed-walk", griefCrossedWalk},
		grieferScenario{"retried-creation", griefRetriedCreation},
		grieferScenario{"actor-table", griefActorTable},
		grieferScenario{"workshop-loaders", griefWorkshopLoaders},
		grieferScenario{"unread", griefUnread},
		grieferScenario{"log-keys", griefLogKeys},
		grieferScenario{"network-shares", griefNetworkShares},
		grieferScenario{"co-user", griefCoUser},
		grieferScenario{"roster-table", griefRosterTable},
		grieferScenario{"mutation-store", griefMutationStore},
	)
	// A cell keeps its id for a grace after its last use, whoever used it
	// and whether or not they stay connected: here a second, so that the
	// honest player finds the real cells' ids free once the griefers' cells
	// have been out of use that long.
	grieferServerConfig["carried-name"] = "\n[authority]\ncell_name_grace_secs = 1\n"
	// The cell's records come from a world snapshot, read only when there
	// is no save file.
	grieferServerConfig["unread"] = "\n[persistence]\nsave_game_path = \"\"\nworld_snapshot_path = \"world.bin\"\n"
	grieferServerFiles["unread"] = func(dir string) error {
		// The save watcher watches the save folder, here empty.
		if err := os.MkdirAll(filepath.Join(dir, "state"), 0o755); err != nil {
			return err
		}
		_, err := writeCellSnapshot(filepath.Join(dir, "world.bin"), unreadPlugin, unreadCell, unreadRecords)
		return err
	}
}

// grieferServerFiles writes, for a scenario, what its server reads at start
// into the server's folder.
var grieferServerFiles = map[string]func(dir string) error{}

// ---- Honest requests, kept out of the griefer's tally

// honestRequest sends a request and decodes its answer without counting it
// among the griefer's answers.
func honestRequest(c *griefClient, kind byte, payload []byte) (ServerResponse, time.Duration, error) {
	id := atomic.AddUint64(&c.nextID, 1) + 1
	answer, _, latency, err := c.exchange(append(requestMessage(id, kind), payload...))
	if err != nil {
		return ServerResponse{}, latency, err
	}
	resp, err := decodeResponse(answer)
	return resp, latency, err
}

var digitRuns = regexp.MustCompile(`[0-9]+`)

// responseName names an answer: a seeding's status, a creation's outcome, or
// a rejection with its reason (numbers in it shown as N, so that like
// refusals count together).
func responseName(resp ServerResponse, err error) string {
	switch {
	case err != nil:
		return "unanswered"
	case resp.Kind == responseRejected:
		status, text, _ := resp.Rejection()
		return fmt.Sprintf("rejected (%d %s)", status, digitRuns.ReplaceAllString(text, "N"))
	case resp.Kind == responseSeedContainerSnapshot && len(resp.Payload) > 0:
		if resp.Payload[0] == seedAccepted {
			return "seeded"
		}
		return fmt.Sprintf("seed status %d", resp.Payload[0])
	case resp.Kind == responseCreatedReference && len(resp.Payload) > 8:
		switch resp.Payload[8] {
		case outcomeCreated:
			return "created"
		case outcomeReplayed:
			return "replayed"
		}
		return fmt.Sprintf("creation outcome %d", resp.Payload[8])
	case resp.Kind == responseContainerTransaction:
		return transactionStatus(resp)
	}
	return fmt.Sprintf("kind %d", resp.Kind)
}

// requestNamed is g.request counting the answer by responseName.
func (g *grieferRun) requestNamed(c *griefClient, kind byte, payload []byte) (ServerResponse, error) {
	id := atomic.AddUint64(&c.nextID, 1) + 1
	answer, started, latency, err := c.exchange(append(requestMessage(id, kind), payload...))
	if err != nil {
		g.acks.count("unanswered")
		return ServerResponse{}, err
	}
	g.acks.add(started, g.start, latency)
	resp, err := decodeResponse(answer)
	g.acks.count(responseName(resp, err))
	return resp, err
}

// actorIn asks for an actor in `cell` (a portable cell id): the answer's
// reference and the actor's id, or the answer's name when none was created.
func actorIn(c *griefClient, operation uint64, cell []byte) ([]byte, uint64, string) {
	create := (&wireWriter{}).u64(operation).str(griefPlugin).u32(0xA0).raw(cell).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	resp, _, err := honestRequest(c, requestCreateActor, create)
	name := responseName(resp, err)
	if name != "created" || len(resp.Payload) < 18 {
		return nil, 0, name
	}
	actor := resp.Payload[9:]
	return actor, binary.LittleEndian.Uint64(actor[1:9]), name
}

// pocketsOf seeds the pockets of the actor `id` with `count` of 0xBEEF.
func pocketsOf(c *griefClient, id uint64, count uint32) ([]byte, error) {
	pockets := (&wireWriter{}).u8(containerRuntimeRef).u64(id).b
	resp, _, err := honestRequest(c, requestSeedContainerSnapshot, containerSnapshot(pockets, 0, griefPlugin, 0xBEEF, count))
	if name := responseName(resp, err); name != "seeded" {
		return nil, fmt.Errorf("seeding an actor's pockets: %s", name)
	}
	return pockets, nil
}

// countHonest counts an item in a container without touching the griefer's
// tally; -1 when the snapshot was not answered.
func countHonest(c *griefClient, container []byte, item uint32) int {
	resp, _, err := honestRequest(c, requestContainerSnapshot, container)
	if err != nil || resp.Kind != responseContainerSnapshot {
		return -1
	}
	return int(itemCount(resp.Payload, len(container), item))
}

// rosterListing is the roster answer of `cell` (a portable cell id).
func rosterListing(c *griefClient, cell []byte) []byte {
	resp, _, err := honestRequest(c, requestActorRosterSnapshot, cell)
	if err != nil || resp.Kind != responseActorRosterSnapshot {
		return nil
	}
	return resp.Payload
}

// moverOf is the actor `id` named as if it stood in the interior `den`.
func moverOf(id uint64, den uint32) []byte {
	return (&wireWriter{}).u8(2).u64(id).syncInterior(griefPlugin, den).str(griefPlugin).u32(0xA0).b
}

// adoptActors has the griefer in `den` try to adopt, on two pipelined
// streams, whichever actor `current` names, until the run ends; the caller
// stores the actor to aim at, then a nil one, and waits.
func (g *grieferRun) adoptActors(c *griefClient, den uint32) (*atomic.Value, *sync.WaitGroup) {
	current := &atomic.Value{}
	wg := &sync.WaitGroup{}
	wg.Add(1)
	go func() {
		defer wg.Done()
		g.pipeline(c, 2, func(_ int, i int) bool { return g.adoptActor(c, den, current, i) })
	}()
	return current, wg
}

// adoptActor is one try, by a simulator of `den`, to take the actor in
// `current` into its roster and kill it there; nothing to do while current
// holds none.
func (g *grieferRun) adoptActor(c *griefClient, den uint32, current *atomic.Value, i int) bool {
	actor, _ := current.Load().([]byte)
	if actor == nil {
		time.Sleep(10 * time.Millisecond)
		return true
	}
	id := binary.LittleEndian.Uint64(actor[1:9])
	name := actor
	if i%2 == 1 {
		name = moverOf(id, den)
	}
	_ = c.conn.SendMessage(objectTransformDatagram(c.player, actor, griefPlugin, den, Vec3{float32(i), 0, 0}, true))
	_ = c.conn.SendMessage(actorTransformDatagram(c.player, griefPlugin, den, actor, uint32(i+1), Vec3{float32(i), 0, 0}))
	var err error
	switch i % 4 {
	case 0, 1:
		_, err = g.send(c, "roster seed", rosterSeed(syncCell(den), rosterEntryOf(name, 1)))
	default:
		_, err = g.send(c, "roster death", rosterChange(syncCell(den), rosterUpserted, rosterEntryOf(name, 1)))
	}
	return err == nil
}

// keepTicking sends the player's snapshots in `cell` 20 times a second, its
// world's tick rising, as a running game does, until stop closes: a
// simulator whose world stops ticking hands its cells over.
func keepTicking(c *griefClient, cell CellID, stop <-chan struct{}) {
	keepTickingOn(c.conn, c.player, cell, stop)
}

// keepTickingOn is keepTicking for `player` on any connection.
func keepTickingOn(conn quic.Connection, player uint64, cell CellID, stop <-chan struct{}) {
	ticker := time.NewTicker(50 * time.Millisecond)
	defer ticker.Stop()
	for seq := uint32(1); ; seq++ {
		snapshot := snapshotOf(player, seq, 0)
		snapshot.Cell, snapshot.WorldTick = cell, seq
		if conn.SendMessage(encodeSnapshot(snapshot)) != nil {
			return
		}
		select {
		case <-ticker.C:
		case <-stop:
			return
		}
	}
}

// ---- 1. A waiting griefer and a lone player's cell name

// griefLoneName: a lone honest player (127.0.0.2) stands in its hall under
// the hall's portable id, simulates it, created an actor there with 20
// items in its pockets and seeded the hall's roster. Four keys on another
// address (127.0.0.3), each standing in a cell of its own, enter a made-up
// cell under the hall's id and then keep seeding the hall's roster with
// the actor dead, reporting it dead and reporting the hall's door, while
// the honest player walks out through a door and back in, its two
// EnterCells back to back as the games send them. That is the first third
// of the run; in the second the keys also enter under the hall's id again
// and again, and in the last the honest player stands outside 100 ms
// before it walks back in. After each walk its roster seed, door report
// and the seeding of a new chest of the hall must be accepted, and the
// actor's pockets must hold their 20 items.
func griefLoneName(g *grieferRun) (string, error) {
	const hall, madeUp, firstRoom = 0x9101, 0x9109, 0x9110
	outside := CellID{Exterior: true, FormID: 0x3D, GridX: 40, GridY: 40}
	cell := syncCell(hall)
	owner, _, err := g.playerIn("127.0.0.2", "hall player", hall)
	if err != nil {
		return "", err
	}
	defer owner.close()
	actor, id, name := actorIn(owner, 1, cell)
	if actor == nil {
		return "", fmt.Errorf("the hall's actor: %s", name)
	}
	pockets, err := pocketsOf(owner, id, 20)
	if err != nil {
		return "", err
	}
	if answer := answerOf(owner, rosterSeed(cell, rosterEntryOf(actor, 0))); answer != "accepted" {
		return "", fmt.Errorf("the hall's roster seed was %s", answer)
	}
	clients, err := g.keysFrom("127.0.0.3", 4, func(k int) uint32 { return firstRoom + uint32(k) })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	alias := func(c *griefClient) []byte {
		return newMessage(reliableMagic, msgEnterCell).u64(c.player).cell(interiorCell(madeUp)).u8(1).
			syncInterior(griefPlugin, hall).b
	}
	for _, c := range clients {
		if _, err := g.send(c, "enter under the hall's id", alias(c)); err != nil {
			return "", err
		}
	}
	third := g.deadline.Sub(time.Now()) / 3
	repeat, linger := time.Now().Add(third), time.Now().Add(2*third)
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		g.eachKey(clients, 2, func(_ int, c *griefClient, i int) bool {
			var err error
			switch i % 5 {
			case 0:
				if time.Now().After(repeat) {
					_, err = g.send(c, "enter under the hall's id", alias(c))
				}
			case 1:
				_, err = g.send(c, "roster seed", rosterSeed(cell, rosterEntryOf(actor, 1)))
			case 2:
				_, err = g.send(c, "roster death", rosterChange(cell, rosterUpserted, rosterEntryOf(actor, 1)))
			case 3:
				_, err = g.send(c, "kill", worldReport(mutationIn(hall, actor, worldMutationActorKilled), 0))
			case 4:
				_, err = g.send(c, "door", worldReport(openStateMutation(griefPlugin, hall, 0xD00, false), 0))
			}
			return err == nil
		})
	}()
	var phases [3]struct {
		rounds, held int
		answers      opStats
		pockets      int
	}
	for round := 0; time.Now().Before(g.deadline); round++ {
		phase := 0
		if time.Now().After(linger) {
			phase = 2
		} else if time.Now().After(repeat) {
			phase = 1
		}
		p := &phases[phase]
		out := answerOf(owner, newMessage(reliableMagic, msgEnterCell).u64(owner.player).cell(outside).u8(1).
			syncExterior(griefPlugin, outside).b)
		if phase == 2 {
			time.Sleep(100 * time.Millisecond)
		}
		in := answerOf(owner, enterCellWithSyncMessage(owner.player, interiorCell(hall), griefPlugin))
		seed := answerOf(owner, rosterSeed(cell, rosterEntryOf(actor, 0)))
		door := answerOf(owner, worldReport(openStateMutation(griefPlugin, hall, 0xD00, round%2 == 0), 0))
		chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC000+uint32(round), hall)).b
		resp, _, err := honestRequest(owner, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 1, 1))
		chestSeed := responseName(resp, err)
		for _, a := range []string{"walk out " + out, "walk in " + in, "roster seed " + seed, "door " + door, "chest " + chestSeed} {
			p.answers.count(a)
		}
		p.rounds++
		if out == "accepted" && in == "accepted" && seed == "accepted" && door == "accepted" && chestSeed == "seeded" {
			p.held++
		}
		p.pockets = countHonest(owner, pockets, 0xBEEF)
		// A game walks through a door a few times a second at most.
		time.Sleep(50 * time.Millisecond)
	}
	wg.Wait()
	listed := bytes.Contains(rosterListing(owner, cell), rosterEntryOf(actor, 0))
	verdicts := make([]string, 3)
	for k, what := range []string{"the keys' names sent while the hall was in use, EnterCells back to back",
		"the keys naming the hall again and again, EnterCells back to back", "the same, 100 ms outside"} {
		p := &phases[k]
		verdicts[k] = fmt.Sprintf("%s: %s, %d of %d rounds wholly accepted (%s), pockets %d of 20", what,
			heldOrFailed(p.held == p.rounds && p.rounds > 0 && p.pockets == 20), p.held, p.rounds, p.answers.outcomesText(),
			p.pockets)
	}
	// Whose names were refused, the honest player's among them (the lines
	// are held to a few a minute).
	notLearnt, honestLines := 0, 0
	g.server.logLines(func(line string) {
		if logMessage(line) == "portable cell id not learnt: it names another cell in use" {
			notLearnt++
			if logField(line, "player_id") == fmt.Sprint(owner.player) {
				honestLines++
			}
		}
	})
	return fmt.Sprintf("%s; the actor listed alive in the hall at the end: %s; \"portable cell id not learnt: it names "+
		"another cell in use\" lines: %d, %d of them the honest player's; keys: %s", strings.Join(verdicts, "; "),
		yesOrNo(listed), notLearnt, honestLines, g.acks.outcomesText()), nil
}

// ---- 2. A carried object under a real cell's id

// griefCarriedName: while nobody uses them, griefers on two addresses
// (127.0.0.3, 127.0.0.4), one connection a cell, enter a made-up cell under
// the id of each of 48 real cells, grab and release a placed object of it,
// send one object transform as the made-up cell's simulator, and
// disconnect. Once the made-up cells have been out of use for their grace
// (set to a second here), an honest player (127.0.0.2) walks into each real
// cell under its id: its door report, roster seed, actor creation and chest
// seeding there must be accepted; and another honest player's carried
// object must still be tracked.
func griefCarriedName(g *grieferRun) (string, error) {
	const cells, firstReal, firstMadeUp, home = 48, 0x9200, 0x9280, 0x92F0
	griefed := 0
	for i := 0; i < cells && time.Now().Before(g.deadline); i++ {
		real, madeUp := uint32(firstReal+i), uint32(firstMadeUp+i)
		c, err := g.grieferFrom(fmt.Sprintf("127.0.0.%d", 3+i%2), "carrier", nil)
		if err != nil {
			return "", err
		}
		object := placedReference(griefPlugin, 0xC0, real)
		for _, step := range []struct {
			what    string
			message []byte
		}{
			{"enter under a real id", newMessage(reliableMagic, msgEnterCell).u64(c.player).cell(interiorCell(madeUp)).u8(1).
				syncInterior(griefPlugin, real).b},
			{"grab", newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(object).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).b},
			{"release", newMessage(reliableMagic, msgReportHeldObjectReleased).raw(object).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).vec3(Vec3{}).b},
		} {
			if _, err := g.send(c, step.what, step.message); err != nil {
				c.close()
				return "", err
			}
		}
		other := placedReference(griefPlugin, 0xC1, real)
		_ = c.conn.SendMessage(objectTransformDatagram(c.player, other, griefPlugin, real, Vec3{4, 5, 6}, true))
		time.Sleep(50 * time.Millisecond)
		c.close()
		griefed++
	}
	// Every griefer's disconnect handled, the made-up cells are out of use;
	// their ids come free a grace (1 s) later, at most 2 s as the server
	// counts whole seconds.
	for g.server.logLinesWith("player disconnected") < griefed && time.Now().Before(g.deadline) {
		time.Sleep(100 * time.Millisecond)
	}
	time.Sleep(3 * time.Second)
	visitor, _, err := g.playerIn("127.0.0.2", "visitor", home)
	if err != nil {
		return "", err
	}
	defer visitor.close()
	honest := &opStats{}
	whole := 0
	for i := 0; i < griefed; i++ {
		real := uint32(firstReal + i)
		cell := syncCell(real)
		enter := answerOf(visitor, enterCellWithSyncMessage(visitor.player, interiorCell(real), griefPlugin))
		door := answerOf(visitor, worldReport(openStateMutation(griefPlugin, real, 0xD00, true), 0))
		seed := answerOf(visitor, rosterSeed(cell, rosterEntryOf(placedReference(griefPlugin, 0x6A, real), 0)))
		_, _, created := actorIn(visitor, uint64(i+1), cell)
		chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC4, real)).b
		resp, _, err := honestRequest(visitor, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 1, 1))
		chestSeed := responseName(resp, err)
		for _, a := range []string{"enter " + enter, "door " + door, "roster seed " + seed, "actor " + created, "chest " + chestSeed} {
			honest.count(a)
		}
		if enter == "accepted" && door == "accepted" && seed == "accepted" && created == "created" && chestSeed == "seeded" {
			whole++
		}
	}
	tracked, err := honestMoveTracked(g, firstReal, home+1)
	if err != nil {
		return "", err
	}
	held := whole == griefed && griefed > 0 && tracked == "is still tracked"
	for time.Now().Before(g.deadline) {
		time.Sleep(100 * time.Millisecond)
	}
	return fmt.Sprintf("%s: %d real cells carried into under their ids by griefers who then left; an honest player "+
		"in each: %d of %d wholly accepted (%s); an honest moved reference afterwards %s; griefers: %s",
		heldOrFailed(held), griefed, whole, griefed, honest.outcomesText(), tracked, g.acks.outcomesText()), nil
}

// ---- 3. An actor that left its roster

// griefLeftRoster, in rounds: an honest simulator (127.0.0.2) creates an
// actor in its cell, fills its pockets, lists it and reports it Removed
// (it walked off); for 300 ms the griefer (127.0.0.3), simulator of a cell
// of its own, lists it there alive and dead, as the server named it and as
// if it stood in its cell, and sends its transforms; then the honest
// simulator of the neighbouring cell (127.0.0.4, which has the first cell
// loaded) lists it. That listing must be accepted and shown, and the
// pockets full.
func griefLeftRoster(g *grieferRun) (string, error) {
	const home, next, den = 0x9301, 0x9302, 0x9303
	owner, _, err := g.playerIn("127.0.0.2", "owner", home)
	if err != nil {
		return "", err
	}
	defer owner.close()
	walker, _, err := g.playerIn("127.0.0.4", "neighbour", next)
	if err != nil {
		return "", err
	}
	defer walker.close()
	if answer := answerOf(walker, cellMessage(msgLoadSimulationCell, walker.player, interiorCell(home), true)); answer != "accepted" {
		return "", fmt.Errorf("loading the owner's cell: %s", answer)
	}
	for _, seed := range []struct {
		c    *griefClient
		room uint32
	}{{owner, home}, {walker, next}} {
		if answer := answerOf(seed.c, rosterSeed(syncCell(seed.room))); answer != "accepted" {
			return "", fmt.Errorf("seeding the roster of %#x: %s", seed.room, answer)
		}
	}
	c, err := g.grieferIn("griefer", den)
	if err != nil {
		return "", err
	}
	defer c.close()
	current, wg := g.adoptActors(c, den)
	honest := &opStats{}
	rounds, whole := 0, 0
	for operation := uint64(1); time.Now().Add(time.Second).Before(g.deadline); operation++ {
		actor, id, created := actorIn(owner, operation, syncCell(home))
		if actor == nil {
			honest.count("actor " + created)
			break
		}
		pockets, err := pocketsOf(owner, id, 3)
		if err != nil {
			return "", err
		}
		listed := answerOf(owner, rosterChange(syncCell(home), rosterUpserted, rosterEntryOf(actor, 0)))
		removed := answerOf(owner, rosterChange(syncCell(home), rosterRemoved, actor))
		current.Store(actor)
		time.Sleep(300 * time.Millisecond)
		walked := answerOf(walker, rosterChange(syncCell(next), rosterUpserted, rosterEntryOf(actor, 0)))
		shown := bytes.Contains(rosterListing(walker, syncCell(next)), rosterEntryOf(actor, 0))
		count := countHonest(owner, pockets, 0xBEEF)
		for _, a := range []string{"listed " + listed, "removed " + removed, "listed by the neighbour " + walked,
			"shown by the neighbour's roster " + yesOrNo(shown), fmt.Sprintf("pockets %d of 3", count)} {
			honest.count(a)
		}
		rounds++
		if listed == "accepted" && removed == "accepted" && walked == "accepted" && shown && count == 3 {
			whole++
		}
	}
	current.Store([]byte(nil))
	wg.Wait()
	return fmt.Sprintf("%s: %d of %d actors that left their roster were listed by the neighbour, shown there, pockets "+
		"full (%s); griefer: %s%s", heldOrFailed(whole == rounds && rounds > 0), whole, rounds, honest.outcomesText(),
		g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- 4. A walk whose messages cross

// griefCrossedWalk, in rounds: honest A (127.0.0.2) simulates exterior
// cell A and honest B (127.0.0.4) the neighbouring B, each with the other's
// cell loaded. A creates an actor in A, fills its pockets and lists it; it
// walks into B, and the two games speak in either order, alternately: B's
// listing before A's Removed (crossed), or after it. Meanwhile the griefer
// (127.0.0.3), simulator of a cell of its own, tries to list the newest
// actor in its roster and kill it there. Both games' messages must be
// accepted, B's roster must show the actor, A's not, and the pockets full.
func griefCrossedWalk(g *grieferRun) (string, error) {
	const den = 0x9403
	cellA := CellID{Exterior: true, FormID: 0x3D, GridX: 60, GridY: 60}
	cellB := CellID{Exterior: true, FormID: 0x3D, GridX: 61, GridY: 60}
	syncA := (&wireWriter{}).syncExterior(griefPlugin, cellA).b
	syncB := (&wireWriter{}).syncExterior(griefPlugin, cellB).b
	exterior := func(kind byte, c *griefClient, cell CellID) []byte {
		return newMessage(reliableMagic, kind).u64(c.player).cell(cell).u8(1).syncExterior(griefPlugin, cell).b
	}
	a, err := g.grieferFrom("127.0.0.2", "simulator A", nil)
	if err != nil {
		return "", err
	}
	defer a.close()
	b, err := g.grieferFrom("127.0.0.4", "simulator B", nil)
	if err != nil {
		return "", err
	}
	defer b.close()
	for _, step := range []struct {
		c       *griefClient
		message []byte
	}{
		{a, exterior(msgEnterCell, a, cellA)}, {b, exterior(msgEnterCell, b, cellB)},
		{a, exterior(msgLoadSimulationCell, a, cellB)}, {b, exterior(msgLoadSimulationCell, b, cellA)},
		{a, rosterSeed(syncA)}, {b, rosterSeed(syncB)},
	} {
		if answer := answerOf(step.c, step.message); answer != "accepted" {
			return "", fmt.Errorf("setting up the neighbouring cells: %s", answer)
		}
	}
	c, err := g.grieferIn("griefer", den)
	if err != nil {
		return "", err
	}
	defer c.close()
	current, wg := g.adoptActors(c, den)
	type tally struct {
		rounds, whole int
		answers       opStats
	}
	var orders [2]tally // 0: crossed, 1: in order
	for operation := uint64(1); time.Now().Before(g.deadline); operation++ {
		actor, id, created := actorIn(a, operation, syncA)
		if actor == nil {
			orders[0].answers.count("actor " + created)
			break
		}
		pockets, err := pocketsOf(a, id, 3)
		if err != nil {
			return "", err
		}
		listed := answerOf(a, rosterChange(syncA, rosterUpserted, rosterEntryOf(actor, 0)))
		current.Store(actor)
		order := int(operation % 2)
		var removed, walked string
		if order == 0 {
			walked = answerOf(b, rosterChange(syncB, rosterUpserted, rosterEntryOf(actor, 0)))
			removed = answerOf(a, rosterChange(syncA, rosterRemoved, actor))
		} else {
			removed = answerOf(a, rosterChange(syncA, rosterRemoved, actor))
			walked = answerOf(b, rosterChange(syncB, rosterUpserted, rosterEntryOf(actor, 0)))
		}
		inB := bytes.Contains(rosterListing(b, syncB), rosterEntryOf(actor, 0))
		inA := bytes.Contains(rosterListing(a, syncA), actor)
		count := countHonest(a, pockets, 0xBEEF)
		t := &orders[order]
		for _, s := range []string{"A listed " + listed, "A removed " + removed, "B listed " + walked,
			"in B's roster " + yesOrNo(inB), "in A's roster " + yesOrNo(inA), fmt.Sprintf("pockets %d of 3", count)} {
			t.answers.count(s)
		}
		t.rounds++
		if listed == "accepted" && removed == "accepted" && walked == "accepted" && inB && !inA && count == 3 {
			t.whole++
		}
		time.Sleep(20 * time.Millisecond)
	}
	current.Store([]byte(nil))
	wg.Wait()
	held := orders[0].whole == orders[0].rounds && orders[1].whole == orders[1].rounds && orders[0].rounds > 0
	return fmt.Sprintf("%s: crossed (B lists before A lets go) %d of %d walks whole (%s); in order %d of %d whole (%s); "+
		"griefer: %s%s", heldOrFailed(held), orders[0].whole, orders[0].rounds, orders[0].answers.outcomesText(),
		orders[1].whole, orders[1].rounds, orders[1].answers.outcomesText(), g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- 5. A retried creation after a kill

// griefRetriedCreation: an honest builder (127.0.0.2), simulator of its
// workshop, creates world objects and actors in turn, 4 in flight, while 4
// keys on another address (127.0.0.3) create world objects in cells of
// their own, 8 in flight each. After the run the server is killed, the
// builder comes back as itself and retries every creation it was answered,
// under the same operation ids: each must be answered as a replay with the
// reference it was first given, and the workshop must hold each world
// object once.
func griefRetriedCreation(g *grieferRun) (string, error) {
	const workshop, firstRoom = 0x9501, 0x9510
	key := newGrieferKey()
	builder, err := g.grieferAs("127.0.0.2", "builder", key, nil)
	if err != nil {
		return "", err
	}
	if err := g.enterPrivateCell(builder, workshop); err != nil {
		builder.close()
		return "", err
	}
	clients, err := g.keysFrom("127.0.0.3", 4, func(k int) uint32 { return firstRoom + uint32(k) })
	defer closeAll(clients)
	if err != nil {
		builder.close()
		return "", err
	}
	creation := func(operation uint64) (byte, []byte) {
		payload := createWorldReferencePayload(operation, griefPlugin, 0x55, workshop)
		if operation%2 == 1 {
			return requestCreateActor, payload[:len(payload)-3] // an actor has no mods and no workshop
		}
		return requestCreateWorldReference, payload
	}
	var mu sync.Mutex
	answered := map[uint64][]byte{}
	builderAnswers := &opStats{}
	var wg sync.WaitGroup
	var next uint64
	for w := 0; w < 4; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for time.Now().Before(g.deadline) {
				operation := atomic.AddUint64(&next, 1)
				kind, payload := creation(operation)
				resp, _, err := honestRequest(builder, kind, payload)
				name := responseName(resp, err)
				builderAnswers.count(name)
				if name == "created" {
					mu.Lock()
					answered[operation] = append([]byte{}, resp.Payload[9:]...)
					mu.Unlock()
				}
			}
		}()
	}
	g.eachKey(clients, 8, func(k int, c *griefClient, i int) bool {
		_, err := g.requestNamed(c, requestCreateWorldReference, createWorldReferencePayload(uint64(i)+1, griefPlugin, 0x55, firstRoom+uint32(k)))
		return err == nil
	})
	wg.Wait()
	builder.close()
	objects := 0
	for operation := range answered {
		if operation%2 == 0 {
			objects++
		}
	}
	note := fmt.Sprintf("the builder was answered %s; keys: %s", builderAnswers.outcomesText(), g.acks.outcomesText())
	g.afterwards = func() (string, error) {
		if err := g.server.restart(); err != nil {
			return "", err
		}
		again, err := g.grieferAs("127.0.0.2", "builder again", key, nil)
		if err != nil {
			return "", err
		}
		defer again.close()
		if err := g.enterPrivateCell(again, workshop); err != nil {
			return "", err
		}
		retries := &opStats{}
		operations := make(chan uint64, len(answered))
		for operation := range answered {
			operations <- operation
		}
		close(operations)
		var same int64
		var wg sync.WaitGroup
		for w := 0; w < 8; w++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for operation := range operations {
					kind, payload := creation(operation)
					resp, _, err := honestRequest(again, kind, payload)
					name := responseName(resp, err)
					retries.count(name)
					if name == "replayed" && bytes.Equal(resp.Payload[9:], answered[operation]) {
						atomic.AddInt64(&same, 1)
					}
				}
			}()
		}
		wg.Wait()
		records, _, err := g.cellRecords(again, workshop)
		if err != nil {
			return "", err
		}
		held := int(same) == len(answered) && records == objects && len(answered) > 0
		return fmt.Sprintf("%s: after a kill and a restart the builder's %d retries were answered %s; the same reference "+
			"as first answered: %d of %d; the workshop holds %d records for %d world objects created",
			heldOrFailed(held), len(answered), retries.outcomesText(), same, len(answered), records, objects), nil
	}
	return note, nil
}

// ---- 6. Created actors from 16 keys on 4 addresses

// griefActorTable: 16 keys on 4 addresses, each its own /24 (127.0.10.1 to
// 127.0.13.1), each key in a cell of its own, ask for actors, 16 in flight
// each, until each key has been refused 2,000 times in a row or 90 s have
// passed (the honest players are measured for the usual time). Then an
// honest simulator on a fifth network (127.0.20.2) creates an actor, which
// must be created; every refusal must name a full table or share. After a
// kill and a restart an honest simulator creates again.
func griefActorTable(g *grieferRun) (string, error) {
	const firstRoom, honestRoom = 0x9600, 0x96F0
	var clients []*griefClient
	defer func() { closeAll(clients) }()
	for n := 0; n < 4; n++ {
		keys, err := g.keysFrom(fmt.Sprintf("127.0.%d.1", 10+n), 4, func(k int) uint32 { return firstRoom + uint32(4*n+k) })
		clients = append(clients, keys...)
		if err != nil {
			return "", err
		}
	}
	started := time.Now()
	limit := started.Add(90 * time.Second)
	var created int64
	streaks := make([]int64, len(clients))
	var fullAt atomic.Value
	var wg sync.WaitGroup
	for k, c := range clients {
		for w := 0; w < 16; w++ {
			wg.Add(1)
			go func(k int, c *griefClient) {
				defer wg.Done()
				for time.Now().Before(limit) && atomic.LoadInt64(&streaks[k]) < 2000 {
					operation := atomic.AddUint64(&c.nextID, 1) // unique per key, beside the request ids
					w := (&wireWriter{}).u64(operation).str(griefPlugin).u32(0xA0).syncInterior(griefPlugin, firstRoom+uint32(k))
					resp, err := g.requestNamed(c, requestCreateActor, w.vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b)
					if err != nil {
						return
					}
					if responseName(resp, nil) == "created" {
						atomic.AddInt64(&created, 1)
						atomic.StoreInt64(&streaks[k], 0)
					} else if atomic.AddInt64(&streaks[k], 1) == 1 {
						fullAt.CompareAndSwap(nil, time.Since(started))
					}
				}
			}(k, c)
		}
	}
	wg.Wait()
	took := time.Since(started)
	honest, _, err := g.playerIn("127.0.20.2", "honest simulator", honestRoom)
	if err != nil {
		return "", err
	}
	_, honestID, honestAnswer := actorIn(honest, 1, syncCell(honestRoom))
	honest.close()
	wrongReason := false
	g.acks.mu.Lock()
	for outcome := range g.acks.outcomes {
		if strings.HasPrefix(outcome, "rejected") && !strings.Contains(outcome, "TableFull") &&
			!strings.Contains(outcome, "ShareFull") {
			wrongReason = true
		}
	}
	g.acks.mu.Unlock()
	firstRefusal := "never"
	if at, ok := fullAt.Load().(time.Duration); ok {
		firstRefusal = fmt.Sprintf("after %.1f s", at.Seconds())
	}
	note := fmt.Sprintf("16 keys on 4 networks created %d actors in %.1f s (first refusal %s): %s; an honest simulator "+
		"of a fifth network then: %s (actor %d); every refusal names a full table or share: %s",
		atomic.LoadInt64(&created), took.Seconds(), firstRefusal, g.acks.outcomesText(), honestAnswer, honestID,
		yesOrNo(!wrongReason))
	held := honestAnswer == "created" && !wrongReason
	g.afterwards = func() (string, error) {
		if err := g.server.restart(); err != nil {
			return "", err
		}
		again, _, err := g.playerIn("127.0.21.2", "honest after the restart", honestRoom+1)
		if err != nil {
			return "", err
		}
		defer again.close()
		_, id, answer := actorIn(again, 1, syncCell(honestRoom+1))
		return fmt.Sprintf("%s: after a kill and a restart an honest simulator of a sixth network: %s (actor %d)",
			heldOrFailed(held && answer == "created"), answer, id), nil
	}
	return note, nil
}

// ---- 7. Loaders filling an honest builder's workshop

// griefWorkshopLoaders: an honest builder (127.0.0.2) simulates its
// workshop, its game ticking, and places objects in it, 4 in flight, members of the
// workshop's bench, and reports its door; 16 keys on 4 addresses
// (127.0.30.1 to 127.0.33.1), each standing in a cell of its own, load the
// workshop and report changes to made-up references of it, each record
// made large with a 250-byte plug-in name, 32 in flight each, until refused
// 2,000 times. Afterwards the builder places 200 more and reports its door
// 20 times. Every placement and door report must be accepted; the
// workshop's answer size is printed.
func griefWorkshopLoaders(g *grieferRun) (string, error) {
	const workshop, firstRoom = 0x9701, 0x9710
	builder, builderEvents, err := g.playerIn("127.0.0.2", "builder", workshop)
	if err != nil {
		return "", err
	}
	defer builder.close()
	ticking := make(chan struct{})
	defer close(ticking)
	go keepTicking(builder, interiorCell(workshop), ticking)
	var clients []*griefClient
	defer func() { closeAll(clients) }()
	for n := 0; n < 4; n++ {
		keys, err := g.keysFrom(fmt.Sprintf("127.0.%d.1", 30+n), 4, func(k int) uint32 { return firstRoom + uint32(4*n+k) })
		clients = append(clients, keys...)
		if err != nil {
			return "", err
		}
	}
	for _, c := range clients {
		if answer := answerOf(c, cellMessage(msgLoadSimulationCell, c.player, interiorCell(workshop), true)); answer != "accepted" {
			return "", fmt.Errorf("a key loading the workshop: %s", answer)
		}
	}
	var next int64
	place := func() string {
		i := atomic.AddInt64(&next, 1)
		create := (&wireWriter{}).u64(uint64(i)).str(griefPlugin).u32(0x55).syncInterior(griefPlugin, workshop).
			vec3(Vec3{float32(i), 2, 3}).vec3(Vec3{}).u32(1).u16(0).u8(1).str(griefPlugin).u32(grieferWorkshopBench).u8(0).b
		resp, _, err := honestRequest(builder, requestCreateWorldReference, create)
		return responseName(resp, err)
	}
	during, after := &opStats{}, &opStats{}
	filling := make(chan struct{})
	var wg sync.WaitGroup
	for w := 0; w < 4; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			for k := 0; ; k++ {
				select {
				case <-filling:
					return
				default:
				}
				during.count("placement " + place())
				if w == 0 && k%20 == 0 {
					during.count("door " + answerOf(builder, worldReport(openStateMutation(griefPlugin, workshop, 0xD00, k%40 == 0), 0)))
				}
			}
		}(w)
	}
	// The keys fill until refused (2,000 times) or for 90 s, past the
	// honest players' measured time.
	g.deadline = g.start.Add(90 * time.Second)
	filled := time.Now()
	recorded, refused := g.fillCellRecords(clients, workshop)
	fillTook := time.Since(filled)
	close(filling)
	wg.Wait()
	for k := 0; k < 200; k++ {
		after.count("placement " + place())
		if k%10 == 0 {
			after.count("door " + answerOf(builder, worldReport(openStateMutation(griefPlugin, workshop, 0xD00, k%20 == 0), 0)))
		}
	}
	count, answer, err := g.cellRecords(builder, workshop)
	if err != nil {
		return "", err
	}
	// Who the builder was told simulates its workshop, and when.
	var handed []string
	for _, e := range builderEvents.of(evCellAuthorityAssigned) {
		r := &wireReader{b: e.ev.Payload}
		cell := r.cell()
		simulator, generation := r.u64(), r.u64()
		if r.err == nil && cell == interiorCell(workshop) {
			who := "a key"
			if simulator == builder.player {
				who = "the builder"
			}
			handed = append(handed, fmt.Sprintf("%s at %.1f s (generation %d)", who, e.at.Sub(g.start).Seconds(), generation))
		}
	}
	accepted := func(s *opStats) bool {
		s.mu.Lock()
		defer s.mu.Unlock()
		for outcome := range s.outcomes {
			if outcome != "placement created" && outcome != "door accepted" {
				return false
			}
		}
		return true
	}
	return fmt.Sprintf("%s: 16 keys on 4 networks loading the workshop recorded %d made-up records in %.1f s, %d refused; "+
		"the builder meanwhile: %s; afterwards: %s; the workshop's answer: %d records, %s; its simulator: %s; keys: %s",
		heldOrFailed(accepted(during) && accepted(after)), recorded, fillTook.Seconds(), refused, during.outcomesText(), after.outcomesText(),
		count, byteSize(int64(len(answer))), strings.Join(handed, ", "), g.acks.outcomesText()), nil
}

// ---- 8. Answers left unread

// The cell whose answer the unread scenario asks for: about 1 MB of records
// read from the world snapshot at start.
var unreadPlugin = strings.Repeat("p", 60) + ".esm"

const unreadCell, unreadRecords = 0x9801, 4200

// askUnread joins `connections` players from `source` and has each ask
// `asks` times for the unread cell's records, reading nothing; it returns
// the clients and how many requests were sent.
func (g *grieferRun) askUnread(source string, connections, asks int) ([]*griefClient, int64, error) {
	asked := (&wireWriter{}).syncInterior(unreadPlugin, unreadCell).b
	var clients []*griefClient
	var sent int64
	for k := 0; k < connections; k++ {
		c, err := g.grieferFrom(source, fmt.Sprintf("unread %d", k), nil)
		if err != nil {
			return clients, sent, err
		}
		clients = append(clients, c)
		for i := 0; i < asks; i++ {
			// Past the streams the server lets a connection open, the
			// rest would wait for answers nobody reads.
			stream, err := c.conn.OpenStream()
			if err != nil {
				g.acks.count("stream refused by the connection's stream limit")
				break
			}
			if _, err := stream.Write(append(requestMessage(uint64(100+i), requestWorldMutationsForCell), asked...)); err == nil {
				sent++
			}
			_ = stream.Close()
		}
	}
	g.acks.count(fmt.Sprintf("%s asked", source))
	return clients, sent, nil
}

// griefUnread: 20 connections from one address (127.0.8.1) each ask 30
// times for a cell of about 1 MB and never read; then 10 networks
// (127.0.9.1 to 127.0.18.1), 4 connections each, ask 10 times each, past
// the 256 MiB all networks may hold. After each part an honest reader on
// another network (127.0.0.2) asks twice for the same cell and reads: it
// must get the whole answer. The server's resident memory is read after
// each part.
func griefUnread(g *grieferRun) (string, error) {
	const room = 0x9802
	reader, _, err := g.playerIn("127.0.0.2", "reader", room)
	if err != nil {
		return "", err
	}
	defer reader.close()
	asked := (&wireWriter{}).syncInterior(unreadPlugin, unreadCell).b
	read := func() string {
		var parts []string
		for i := 0; i < 2; i++ {
			resp, latency, err := honestRequest(reader, requestWorldMutationsForCell, asked)
			if err != nil || resp.Kind != responseWorldMutationsForCell || len(resp.Payload) < 2 ||
				int(binary.LittleEndian.Uint16(resp.Payload)) != unreadRecords {
				parts = append(parts, fmt.Sprintf("NOT whole (kind %d, %v)", resp.Kind, err))
				continue
			}
			parts = append(parts, fmt.Sprintf("%s in %v", byteSize(int64(len(resp.Payload))), roundDuration(latency)))
		}
		return strings.Join(parts, ", ")
	}
	rss := func() string {
		kib, err := g.server.memoryKiB("VmRSS")
		if err != nil {
			return err.Error()
		}
		return fmt.Sprintf("%.1f MiB", float64(kib)/1024)
	}
	quiet := read()
	var all []*griefClient
	defer func() { closeAll(all) }()
	one, sentOne, err := g.askUnread("127.0.8.1", 20, 30)
	all = append(all, one...)
	if err != nil {
		return "", err
	}
	time.Sleep(2 * time.Second)
	afterOne, readOne := rss(), read()
	var sentMany int64
	for n := 0; n < 10; n++ {
		clients, sent, err := g.askUnread(fmt.Sprintf("127.0.%d.1", 9+n), 4, 10)
		all = append(all, clients...)
		sentMany += sent
		if err != nil {
			return "", err
		}
	}
	time.Sleep(2 * time.Second)
	afterMany, readMany := rss(), read()
	closed := 0
	for _, c := range all {
		if c.conn.Context().Err() != nil {
			closed++
		}
	}
	whole := !strings.Contains(quiet+readOne+readMany, "NOT")
	delayed := g.server.lastLogLine("request answer delayed: unread answers at their bound")
	held := fmt.Sprintf("\"request answer delayed\" lines: %d, the last: network %s held %s, all networks %s",
		g.server.logLinesWith("request answer delayed"), logField(delayed, "network"), logField(delayed, "network_bytes"),
		logField(delayed, "all_bytes"))
	for time.Now().Before(g.deadline) {
		time.Sleep(100 * time.Millisecond)
	}
	return fmt.Sprintf("%s: quiet, the reader got %s; (%s) 20 connections of one address asked %d times without reading: RSS "+
		"%s, the reader got %s; then 10 networks of 4 connections asked %d times: RSS %s, the reader got %s; "+
		"%s; non-readers closed by the end of the parts: %d of %d", heldOrFailed(whole), quiet, g.acks.outcomesText(), sentOne, afterOne,
		readOne, sentMany, afterMany, readMany, held, closed, len(all)), nil
}

// ---- 9. Log volume from one address

// floodLogs has every client send, until `until`, refused world reports
// about another cell, named with 255-byte plug-in names, 8 in flight, and
// 500 actor transforms a second for a cell it does not simulate.
func (g *grieferRun) floodLogs(clients []*griefClient, until time.Time, foreign uint32) {
	long := strings.Repeat("l", grieferMaxPluginNameLength-4) + ".esm"
	var wg sync.WaitGroup
	for k, c := range clients {
		for w := 0; w < 8; w++ {
			wg.Add(1)
			go func(k, w int, c *griefClient) {
				defer wg.Done()
				for i := 0; time.Now().Before(until) && c.conn.Context().Err() == nil; i++ {
					m := (&wireWriter{}).syncInterior(long, foreign).u8(referenceStaticPlaced).str(long).
						u32(uint32(0x100000+k*0x1000+w*0x100+i%0x100)).syncInterior(long, foreign).u8(0)
					if _, err := g.send(c, "report elsewhere", worldReport(m.u8(worldMutationOpenStateChanged).u8(1).b, 0)); err != nil {
						return
					}
				}
			}(k, w, c)
		}
		wg.Add(1)
		go func(c *griefClient) {
			defer wg.Done()
			actor := placedReference(long, 0xA1, foreign)
			ticker := time.NewTicker(2 * time.Millisecond)
			defer ticker.Stop()
			for i := 0; time.Now().Before(until) && c.conn.Context().Err() == nil; i++ {
				_ = c.conn.SendMessage(actorTransformDatagram(c.player, long, foreign, actor, uint32(i+1), Vec3{}))
				<-ticker.C
			}
		}(c)
	}
	wg.Wait()
}

// griefLogKeys: 32 keys on one address (127.0.0.5), each in a cell of its
// own, send what the server logs: refused reports with the longest plug-in
// names and actor transforms for a cell they do not simulate. For the first
// half of the run 4 of them, for the second all 32. The log bytes a second
// of each half are compared; an honest player on another network
// (127.0.1.7), joining in the second half, must still find its lines in
// the log.
func griefLogKeys(g *grieferRun) (string, error) {
	const firstRoom, foreign, home = 0x9900, 0x99F0, 0x99F1
	clients, err := g.keysFrom("127.0.0.5", 32, func(k int) uint32 { return firstRoom + uint32(k) })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	now := time.Now()
	half := now.Add(g.deadline.Sub(now) / 2)
	var bytesAt [3]int64
	var at [3]time.Time
	bytesAt[0], at[0] = g.server.logFileBytes(), time.Now()
	g.floodLogs(clients[:4], half, foreign)
	bytesAt[1], at[1] = g.server.logFileBytes(), time.Now()
	honestLines := make(chan int, 1)
	go func() {
		time.Sleep(time.Until(half.Add(g.deadline.Sub(half) / 2)))
		honest, _, err := g.playerIn("127.0.1.7", "honest", home)
		if err != nil {
			honestLines <- -1
			return
		}
		defer honest.close()
		_ = answerOf(honest, worldReport(openStateMutation(griefPlugin, home, 0xD00, true), 0))
		time.Sleep(500 * time.Millisecond)
		honestLines <- g.server.logLinesWith(fmt.Sprintf("player_id=%d", honest.player))
	}()
	g.floodLogs(clients, g.deadline, foreign)
	bytesAt[2], at[2] = g.server.logFileBytes(), time.Now()
	perSecond := func(p int) float64 { return float64(bytesAt[p+1]-bytesAt[p]) / at[p+1].Sub(at[p]).Seconds() }
	ratio := perSecond(1) / max64f(perSecond(0), 1)
	lines := <-honestLines
	held := ratio < 2 && lines > 0
	return fmt.Sprintf("%s: log %s a second from 4 keys, %s a second from 32 (%.1fx); the honest player's lines in "+
		"the log: %d; the heaviest lines: %s; keys: %s", heldOrFailed(held), byteSize(int64(perSecond(0))),
		byteSize(int64(perSecond(1))), ratio, lines, g.server.heaviestLogLines(4), g.acks.outcomesText()), nil
}

func max64f(a, b float64) float64 {
	if a > b {
		return a
	}
	return b
}

// logLines calls `each` with every line of the server's log folder.
func (s *loadServer) logLines(each func(line string)) {
	entries, err := os.ReadDir(filepath.Join(s.dir, "logs"))
	if err != nil {
		return
	}
	for _, e := range entries {
		data, err := os.ReadFile(filepath.Join(s.dir, "logs", e.Name()))
		if err != nil {
			continue
		}
		for _, line := range strings.Split(string(data), "\n") {
			each(line)
		}
	}
}

// logLinesWith counts the lines of the server's log folder that hold `text`.
func (s *loadServer) logLinesWith(text string) int {
	lines := 0
	s.logLines(func(line string) {
		if strings.Contains(line, text) {
			lines++
		}
	})
	return lines
}

// lastLogLine is the last line of the server's log folder with the message
// `message`, "" when none.
func (s *loadServer) lastLogLine(message string) string {
	last := ""
	s.logLines(func(line string) {
		if logMessage(line) == message {
			last = line
		}
	})
	return last
}

// heaviestLogLines names the `top` messages of the server's log folder that
// take the most bytes, with their bytes and lines.
func (s *loadServer) heaviestLogLines(top int) string {
	type weight struct {
		message      string
		bytes, lines int64
	}
	weights := map[string]*weight{}
	s.logLines(func(line string) {
		m := logMessage(line)
		w := weights[m]
		if w == nil {
			w = &weight{message: m}
			weights[m] = w
		}
		w.bytes += int64(len(line) + 1)
		w.lines++
	})
	var all []*weight
	for _, w := range weights {
		all = append(all, w)
	}
	sort.Slice(all, func(i, j int) bool { return all[i].bytes > all[j].bytes })
	var parts []string
	for k := 0; k < top && k < len(all); k++ {
		parts = append(parts, fmt.Sprintf("%q %s in %d lines", all[k].message, byteSize(all[k].bytes), all[k].lines))
	}
	return strings.Join(parts, ", ")
}

// ---- 10. Shares per network

// griefNetworkShares: 8 addresses in one /24 (127.0.40.1 to 127.0.40.8),
// 2 keys each, each in a cell of its own, seed containers of 3,000 stacks
// as fast as they may, 2 in flight each; then an honest player of another
// network (127.0.41.2) seeds a chest and puts into it 10 times, each put
// answered once saved: it must be committed every time. The network's
// share must be reached, and every seed past it refused naming a container
// bound. (Loopback has one IPv6 address, ::1, and the server listens on
// IPv4, so no /56 is tried.)
func griefNetworkShares(g *grieferRun) (string, error) {
	const firstRoom, honestRoom = 0x9A00, 0x9AF0
	var clients []*griefClient
	defer func() { closeAll(clients) }()
	for n := 0; n < 8; n++ {
		keys, err := g.keysFrom(fmt.Sprintf("127.0.40.%d", 1+n), 2, func(k int) uint32 { return firstRoom + uint32(2*n+k) })
		clients = append(clients, keys...)
		if err != nil {
			return "", err
		}
	}
	var seeded, refused, wrongReason int64
	g.eachKey(clients, 2, func(k int, c *griefClient, i int) bool {
		chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0x100000+uint32(i), firstRoom+uint32(k))).b
		resp, err := g.requestNamed(c, requestSeedContainerSnapshot, bigContainerSeed(chest))
		switch name := responseName(resp, err); {
		case name == "seeded":
			atomic.AddInt64(&seeded, 1)
		case strings.Contains(name, "ContainerBoundReached("):
			atomic.AddInt64(&refused, 1)
		case err == nil:
			atomic.AddInt64(&wrongReason, 1)
		}
		return err == nil
	})
	honest, _, err := g.playerIn("127.0.41.2", "honest", honestRoom)
	if err != nil {
		return "", err
	}
	defer honest.close()
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC7, honestRoom)).b
	resp, _, err := honestRequest(honest, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 1, 1))
	seed := responseName(resp, err)
	revision := uint64(1)
	committed := 0
	var waits latencyHistogram
	var longest time.Duration
	puts := &opStats{}
	for operation := uint64(1); operation <= 10; operation++ {
		w := (&wireWriter{}).u64(operation).raw(chest).u64(revision).u8(transferPut)
		resp, latency, err := honestRequest(honest, requestContainerTransaction, containerStack(w, 1).u32(1).b)
		name := responseName(resp, err)
		puts.count(name)
		if name == "committed" {
			committed++
			revision = transactionRevision(resp, chest)
			waits.add(latency)
			if latency > longest {
				longest = latency
			}
		}
	}
	bounded := atomic.LoadInt64(&refused) > 0 && atomic.LoadInt64(&wrongReason) == 0
	return fmt.Sprintf("%s: 16 keys on 8 addresses of one /24 seeded %d containers of %d stacks (%s); the network's share reached and every "+
		"refused seed named a container bound: %s; an honest player of another network: chest %s, puts committed %d of 10 (%s), "+
		"answered p50 %v, max %v after the put",
		heldOrFailed(seed == "seeded" && committed == 10 && bounded), atomic.LoadInt64(&seeded), *grieferEntries,
		g.acks.outcomesText(), yesOrNo(bounded), seed, committed,
		puts.outcomesText(), roundDuration(waits.quantile(0.5, 0)), roundDuration(longest)), nil
}

// ---- 11. A co-user behind one address

// griefCoUser, in rounds: an honest player (127.0.0.6) puts an item into its
// chest and is answered Committed; 8 other users' keys behind the same
// address, each in a cell of its own, send stale transactions to
// containers of 3,000 stacks of their own, 4 in flight each, each answer
// remembered with the whole container; once they have been answered 600
// times since (past the block's 16 MiB of remembered answers), the honest
// player retries its put as a game whose answer was lost would. The retry
// must be answered Committed and the item be in the chest once.
func griefCoUser(g *grieferRun) (string, error) {
	const room, firstRoom, item = 0x9B01, 0x9B10, 0x1
	const source = "127.0.0.6"
	honest, _, err := g.playerIn(source, "honest", room)
	if err != nil {
		return "", err
	}
	defer honest.close()
	clients, err := g.keysFrom(source, 8, func(k int) uint32 { return firstRoom + uint32(k) })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	chestOf := func(room uint32) []byte {
		return (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC8, room)).b
	}
	for k, c := range clients {
		if resp, _, err := honestRequest(c, requestSeedContainerSnapshot, bigContainerSeed(chestOf(firstRoom+uint32(k)))); responseName(resp, err) != "seeded" {
			return "", fmt.Errorf("seeding a co-user's container: %s", responseName(resp, err))
		}
	}
	chest := chestOf(room)
	if resp, _, err := honestRequest(honest, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 0x2, 1)); responseName(resp, err) != "seeded" {
		return "", fmt.Errorf("seeding the honest chest: %s", responseName(resp, err))
	}
	var answered int64
	var next uint64 = 1 << 20
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		g.eachKey(clients, 4, func(k int, c *griefClient, _ int) bool {
			w := (&wireWriter{}).u64(atomic.AddUint64(&next, 1)).raw(chestOf(firstRoom + uint32(k))).u64(1 << 40).u8(transferPut)
			_, err := g.requestNamed(c, requestContainerTransaction, containerStack(w, item).u32(1).b)
			if err == nil {
				atomic.AddInt64(&answered, 1)
			}
			return err == nil
		})
	}()
	put := func(operation, revision uint64) ServerResponse {
		w := (&wireWriter{}).u64(operation).raw(chest).u64(revision).u8(transferPut)
		resp, _, _ := honestRequest(honest, requestContainerTransaction, containerStack(w, item).u32(1).b)
		return resp
	}
	retries := &opStats{}
	revision := uint64(1)
	rounds, whole := 0, 0
	for operation := uint64(1); time.Now().Before(g.deadline); operation++ {
		first := put(operation, revision)
		if transactionStatus(first) != "committed" {
			retries.count("first put " + transactionStatus(first))
			break
		}
		from := atomic.LoadInt64(&answered)
		for atomic.LoadInt64(&answered)-from < 600 && time.Now().Before(g.deadline) {
			time.Sleep(20 * time.Millisecond)
		}
		if atomic.LoadInt64(&answered)-from < 600 {
			break
		}
		retry := put(operation, revision)
		count := countHonest(honest, chest, item)
		retries.count("retry " + transactionStatus(retry))
		rounds++
		if transactionStatus(retry) == "committed" && count == int(operation) {
			whole++
		} else {
			retries.count(fmt.Sprintf("item %d times after %d puts", count, operation))
		}
		revision = transactionRevision(first, chest)
	}
	wg.Wait()
	return fmt.Sprintf("%s: %d of %d retries, each after 600 co-user answers, were answered Committed and applied once "+
		"(%s); co-users: %s", heldOrFailed(whole == rounds && rounds > 0), whole, rounds, retries.outcomesText(),
		g.acks.outcomesText()), nil
}
