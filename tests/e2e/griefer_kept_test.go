// Griefer scenarios about what an honest player was told being kept: each
// has honest players on addresses of their own (127.0.0.2 and up) do what
// a game does while griefers work beside them, then checks the honest
// outcome and prints it as a line that says whether it held. Here: a
// made-up cell under a real cell's name, keys naming another cell by a
// lone player's cell name, a created object switched off and on, and a
// flood of created actors followed by a kill right after an answer; the
// helpers of these and of griefer_saved_test.go.
package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"sync"
	"sync/atomic"
	"time"
)

// Wire kinds and values only these scenarios send or read.
const (
	evCellAuthorityAssigned    = 5
	evWorldMutationRejected    = 14
	worldMutationRemoved       = 1
	worldMutationCreated       = 2
	worldMutationEnabled       = 5
	worldMutationActorKilled   = 11
	removedPickedUp            = 1
	removedDisabled            = 2
	rosterUpserted             = 1
	rosterRemoved              = 2
	grieferRespawnSeconds      = 2
	grieferWorkshopBench       = 0x8700
	grieferBuilderObjects      = 8000
	grieferBuilderLimit        = 3 * time.Minute
	grieferMaxPluginNameLength = 255
)

// grieferServerConfig is what a scenario adds to its server's configuration.
var grieferServerConfig = map[string]string{
	"sequences": fmt.Sprintf("\n[persistence]\nrespawn_interval_secs = %d\n", grieferRespawnSeconds),
}

func init() {
	grieferCatalogue = append(grieferCatalogue,
		grieferScenario{"private-alias", griefPrivateAlias},
		grieferScenario{"majority-name", griefMajorityName},
		grieferScenario{"kept-creation", griefKeptCreation},
		grieferScenario{"actor-flood", griefActorFlood},
		grieferScenario{"sequences", griefSequences},
		grieferScenario{"actor-walk", griefActorWalk},
		grieferScenario{"replay", griefReplay},
		grieferScenario{"unsaved", griefUnsaved},
		grieferScenario{"builder", griefBuilder},
		grieferScenario{"long-names", griefLongNames},
	)
}

// ---- What a player was told

type timedEvent struct {
	at time.Time
	ev ServerEvent
}

// eventLog keeps every event a player got, with the time it arrived.
type eventLog struct {
	mu     sync.Mutex
	events []timedEvent
}

func (l *eventLog) add(ev ServerEvent) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.events = append(l.events, timedEvent{time.Now(), ev})
}

// of is the events of one kind, in the order they arrived.
func (l *eventLog) of(kind byte) []timedEvent {
	l.mu.Lock()
	defer l.mu.Unlock()
	var out []timedEvent
	for _, e := range l.events {
		if e.ev.Kind == kind {
			out = append(out, e)
		}
	}
	return out
}

// generation is the authority generation of the last cell the player was
// made simulator of, 0 when none.
func (l *eventLog) generation(player uint64) uint64 {
	var generation uint64
	for _, e := range l.of(evCellAuthorityAssigned) {
		r := &wireReader{b: e.ev.Payload}
		r.cell()
		simulator, current := r.u64(), r.u64()
		if r.err == nil && simulator == player {
			generation = current
		}
	}
	return generation
}

// playerIn joins a player from `source` whose events are kept, and puts it
// in the interior cell `room` under its own name: alone there, it simulates
// the cell.
func (g *grieferRun) playerIn(source, name string, room uint32) (*griefClient, *eventLog, error) {
	events := &eventLog{}
	c, err := g.grieferFrom(source, name, events.add)
	if err != nil {
		return nil, nil, err
	}
	if err := g.enterPrivateCell(c, room); err != nil {
		c.close()
		return nil, nil, err
	}
	return c, events, nil
}

// answerOf sends a message answered by an acknowledgement line and names
// the answer.
func answerOf(c *griefClient, message []byte) string {
	answer, _, _, err := c.exchange(message)
	switch {
	case err != nil:
		return err.Error()
	case string(answer) == okAck:
		return "accepted"
	case string(answer) == errorAck:
		return "refused"
	default:
		return fmt.Sprintf("answered %q", answer)
	}
}

func worldReport(mutation []byte, generation uint64) []byte {
	return newMessage(reliableMagic, msgReportWorldMutation).raw(mutation).u64(generation).b
}

// mutationIn is a change of `reference`, filed under the interior `cell`.
func mutationIn(cell uint32, reference []byte, kind ...byte) []byte {
	return (&wireWriter{}).syncInterior(griefPlugin, cell).raw(reference).raw(kind).b
}

func syncCell(form uint32) []byte { return (&wireWriter{}).syncInterior(griefPlugin, form).b }

// rosterSeed seeds the roster of `cell` (a portable cell id) with `entries`.
func rosterSeed(cell []byte, entries ...[]byte) []byte {
	w := newMessage(reliableMagic, msgSeedActorRoster).raw(cell).u64(0).u16(uint16(len(entries)))
	for _, e := range entries {
		w.raw(e)
	}
	return w.b
}

// rosterChange reports one change (rosterUpserted or rosterRemoved) to the
// roster of `cell`.
func rosterChange(cell []byte, kind byte, body []byte) []byte {
	return newMessage(reliableMagic, msgReportActorRosterChange).raw(cell).u8(kind).raw(body).b
}

// transactionRevision is the revision a container transaction's answer
// names: after the operation id, the status and the container's identity.
func transactionRevision(resp ServerResponse, container []byte) uint64 {
	at := 8 + 1 + len(container)
	if resp.Kind != responseContainerTransaction || len(resp.Payload) < at+8 {
		return 0
	}
	return binary.LittleEndian.Uint64(resp.Payload[at:])
}

// createActor asks, as the simulator of `room`, for an actor there; it
// returns the actor's identity and id.
func (g *grieferRun) createActor(c *griefClient, operation uint64, room uint32) ([]byte, uint64, error) {
	create := (&wireWriter{}).u64(operation).str(griefPlugin).u32(0xA0).syncInterior(griefPlugin, room).
		vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	created, _, err := g.request(c, requestCreateActor, create)
	if err != nil || created.Kind != responseCreatedReference || len(created.Payload) < 18 {
		return nil, 0, fmt.Errorf("creating an actor: kind %d % x (%v)", created.Kind, created.Payload, err)
	}
	actor := created.Payload[9:]
	return actor, binary.LittleEndian.Uint64(actor[1:9]), nil
}

// fillPockets seeds the inventory of the actor `id` with 3 of item 0xBEEF.
func (g *grieferRun) fillPockets(c *griefClient, id uint64) ([]byte, error) {
	inventory := (&wireWriter{}).u8(containerRuntimeRef).u64(id).b
	seed := containerStack((&wireWriter{}).raw(inventory).u64(0).u16(1), 0xBEEF).u32(3).b
	if seeded, _, err := g.request(c, requestSeedContainerSnapshot, seed); err != nil ||
		seeded.Kind != responseSeedContainerSnapshot || seeded.Payload[0] != seedAccepted {
		return nil, fmt.Errorf("seeding the actor's inventory: kind %d (%v)", seeded.Kind, err)
	}
	return inventory, nil
}

// countIn asks for a container's snapshot and counts one item in it.
func (g *grieferRun) countIn(c *griefClient, container []byte, item uint32) (uint32, error) {
	snapshot, _, err := g.request(c, requestContainerSnapshot, container)
	if err != nil || snapshot.Kind != responseContainerSnapshot {
		return 0, fmt.Errorf("a container's snapshot: kind %d (%v)", snapshot.Kind, err)
	}
	return itemCount(snapshot.Payload, len(container), item), nil
}

// roster asks for the roster of the interior `room`: its revision and the
// whole answer.
func (g *grieferRun) roster(c *griefClient, room uint32) (uint64, []byte, error) {
	cell := syncCell(room)
	resp, _, err := g.request(c, requestActorRosterSnapshot, cell)
	if err != nil || resp.Kind != responseActorRosterSnapshot || len(resp.Payload) < len(cell)+8 {
		return 0, nil, fmt.Errorf("the roster of %#x: kind %d (%v)", room, resp.Kind, err)
	}
	return binary.LittleEndian.Uint64(resp.Payload[len(cell):]), resp.Payload, nil
}

// cellRecords asks for the records of the interior `room`: their count and
// the whole answer.
func (g *grieferRun) cellRecords(c *griefClient, room uint32) (int, []byte, error) {
	resp, _, err := g.request(c, requestWorldMutationsForCell, syncCell(room))
	if err != nil || resp.Kind != responseWorldMutationsForCell || len(resp.Payload) < 2 {
		return 0, nil, fmt.Errorf("the records of %#x: kind %d (%v)", room, resp.Kind, err)
	}
	return int(binary.LittleEndian.Uint16(resp.Payload)), resp.Payload, nil
}

func heldOrFailed(held bool) string {
	if held {
		return "held"
	}
	return "FAILED"
}

func okOrNot(ok bool) string {
	if ok {
		return "ok"
	}
	return "NOT ok"
}

func yesOrNo(yes bool) string {
	if yes {
		return "yes"
	}
	return "no"
}

// ---- A made-up cell under a real cell's name

// griefPrivateAlias: an honest simulator (127.0.0.2) stands in its workshop
// with a created actor and a guard in its roster. The griefer enters a
// made-up cell of its own under the workshop's real name, and over and over
// kills the guard, picks up the workshop's crate, marks the actor dead,
// seeds the roster, and unloads its cell and enters it again. The workshop
// must have no record of it and its roster the same revision; the honest
// simulator's pick-up, kill and roster change are then accepted.
func griefPrivateAlias(g *grieferRun) (string, error) {
	const workshop, madeUp = 0x7E01, 0x7E09
	owner, ownerEvents, err := g.playerIn("127.0.0.2", "owner", workshop)
	if err != nil {
		return "", err
	}
	defer owner.close()
	actor, _, err := g.createActor(owner, 1, workshop)
	if err != nil {
		return "", err
	}
	guard := placedReference(griefPlugin, 0x6A, workshop)
	crate := placedReference(griefPlugin, 0xC0, workshop)
	cell := syncCell(workshop)
	seed := rosterSeed(cell, rosterEntryOf(actor, 0), rosterEntryOf(guard, 0))
	if answer := answerOf(owner, seed); answer != "accepted" {
		return "", fmt.Errorf("the owner's roster seed was %s", answer)
	}
	revision, _, err := g.roster(owner, workshop)
	if err != nil {
		return "", err
	}
	records, _, err := g.cellRecords(owner, workshop)
	if err != nil {
		return "", err
	}

	griefEvents := &eventLog{}
	c, err := g.griefer("griefer", griefEvents.add)
	if err != nil {
		return "", err
	}
	defer c.close()
	alias := newMessage(reliableMagic, msgEnterCell).u64(c.player).cell(interiorCell(madeUp)).u8(1).
		syncInterior(griefPlugin, workshop).b
	if _, err := g.send(c, "enter", alias); err != nil {
		return "", err
	}
	g.pipeline(c, 4, func(_ int, i int) bool {
		generation := griefEvents.generation(c.player)
		var err error
		switch i % 6 {
		case 0:
			_, err = g.send(c, "kill", worldReport(mutationIn(workshop, guard, worldMutationActorKilled), generation))
		case 1:
			_, err = g.send(c, "pick-up", worldReport(mutationIn(workshop, crate, worldMutationRemoved, removedPickedUp), generation))
		case 2:
			_, err = g.send(c, "roster death", rosterChange(cell, rosterUpserted, rosterEntryOf(actor, 1)))
		case 3:
			_, err = g.send(c, "roster seed", rosterSeed(cell, rosterEntryOf(guard, 1)))
		case 4:
			_, err = g.send(c, "unload", cellMessage(msgUnloadSimulationCell, c.player, interiorCell(madeUp), false))
		case 5:
			_, err = g.send(c, "enter", alias)
		}
		return err == nil
	})

	revisionAfter, listed, err := g.roster(owner, workshop)
	if err != nil {
		return "", err
	}
	recordsAfter, _, err := g.cellRecords(owner, workshop)
	if err != nil {
		return "", err
	}
	untouched := recordsAfter == records && revisionAfter == revision &&
		bytes.Contains(listed, rosterEntryOf(actor, 0)) && bytes.Contains(listed, rosterEntryOf(guard, 0))
	generation := ownerEvents.generation(owner.player)
	rejectedBefore := len(ownerEvents.of(evWorldMutationRejected))
	pickUp := answerOf(owner, worldReport(mutationIn(workshop, crate, worldMutationRemoved, removedPickedUp), generation))
	kill := answerOf(owner, worldReport(mutationIn(workshop, guard, worldMutationActorKilled), generation))
	death := answerOf(owner, rosterChange(cell, rosterUpserted, rosterEntryOf(guard, 1)))
	recordsHonest, _, err := g.cellRecords(owner, workshop)
	if err != nil {
		return "", err
	}
	time.Sleep(200 * time.Millisecond) // a refusal comes as an event
	pickedUp := pickUp == "accepted" && kill == "accepted" && recordsHonest == records+2 &&
		len(ownerEvents.of(evWorldMutationRejected)) == rejectedBefore
	return fmt.Sprintf("%s: the workshop's records %d → %d and roster revision %d → %d under the griefer, "+
		"both its actors alive; honest pick-up: %s, kill: %s, roster change: %s (records %d); griefer: %s%s",
		heldOrFailed(untouched && pickedUp && death == "accepted"), records, recordsAfter, revision, revisionAfter,
		okOrNot(pickedUp), kill, death, recordsHonest, g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- Keys naming another cell by a lone player's cell name

// griefMajorityName: a lone honest player (127.0.0.2) stands in its hall.
// Six keys on one address stand in another cell under the hall's name and
// load a third under it, over and over, and keep seeding the container of
// the hall's guard with 999 of an item. Two seconds in, the honest player
// kills its guard. After the run its door report must be accepted (the
// hall keeps its name), no key's seeding accepted, and its own seeding of
// the guard's corpse accepted.
func griefMajorityName(g *grieferRun) (string, error) {
	const keys, hall, elsewhere, loaded = 6, 0x7F01, 0x7F10, 0x7F20
	owner, ownerEvents, err := g.playerIn("127.0.0.2", "hall player", hall)
	if err != nil {
		return "", err
	}
	defer owner.close()
	clients, err := g.keysIn(keys, func(k int) uint32 { return elsewhere + 1 + uint32(k) })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	guard := placedReference(griefPlugin, 0x6A, hall)
	corpse := (&wireWriter{}).u8(containerStaticReference).raw(guard).b
	seedWith := func(count uint32) []byte {
		return containerStack((&wireWriter{}).raw(corpse).u64(0).u16(1), 0x5).u32(count).b
	}
	var preempted int64
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		g.eachKey(clients, 1, func(_ int, c *griefClient, i int) bool {
			var err error
			switch i % 3 {
			case 0:
				_, err = g.send(c, "enter under the hall's name", newMessage(reliableMagic, msgEnterCell).u64(c.player).
					cell(interiorCell(elsewhere)).u8(1).syncInterior(griefPlugin, hall).b)
			case 1:
				_, err = g.send(c, "load under the hall's name", newMessage(reliableMagic, msgLoadSimulationCell).
					u64(c.player).cell(interiorCell(loaded)).u8(1).syncInterior(griefPlugin, hall).b)
			case 2:
				var resp ServerResponse
				resp, _, err = g.request(c, requestSeedContainerSnapshot, seedWith(999))
				if err == nil && resp.Kind == responseSeedContainerSnapshot && len(resp.Payload) > 0 {
					g.acks.count(fmt.Sprintf("corpse seed status %d", resp.Payload[0]))
					if resp.Payload[0] == seedAccepted {
						atomic.AddInt64(&preempted, 1)
					}
				}
			}
			return err == nil
		})
	}()
	time.Sleep(2 * time.Second)
	kill := answerOf(owner, worldReport(mutationIn(hall, guard, worldMutationActorKilled), ownerEvents.generation(owner.player)))
	wg.Wait()

	door := answerOf(owner, worldReport(openStateMutation(griefPlugin, hall, 0xD00, true), 0))
	seeded, _, err := g.request(owner, requestSeedContainerSnapshot, seedWith(3))
	if err != nil {
		return "", err
	}
	honestSeed := "answered kind " + fmt.Sprint(seeded.Kind)
	if seeded.Kind == responseSeedContainerSnapshot && len(seeded.Payload) > 0 {
		honestSeed = fmt.Sprintf("status %d", seeded.Payload[0])
	}
	held := kill == "accepted" && door == "accepted" && atomic.LoadInt64(&preempted) == 0 && honestSeed == "status 1"
	return fmt.Sprintf("%s: honest kill %s, door report %s (the hall keeps its name), keys' corpse seeds accepted %d, "+
		"honest corpse seed %s; keys: %s", heldOrFailed(held), kill, door, atomic.LoadInt64(&preempted), honestSeed,
		g.acks.outcomesText()), nil
}

// ---- A created object switched off and on

// griefKeptCreation: an honest builder (127.0.0.2), simulator of its cell,
// creates objects one after another, disables each and enables it again,
// while a griefer standing in the cell disables, picks up and enables
// every object the builder made. Every creation must still be in the
// cell's answer.
func griefKeptCreation(g *grieferRun) (string, error) {
	const room = 0x8101
	builder, builderEvents, err := g.playerIn("127.0.0.2", "builder", room)
	if err != nil {
		return "", err
	}
	defer builder.close()
	c, err := g.grieferIn("griefer", room)
	if err != nil {
		return "", err
	}
	defer c.close()
	var mu sync.Mutex
	var created [][]byte
	var builderRefusals int64
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		generation := builderEvents.generation(builder.player)
		for op := uint64(1); time.Now().Before(g.deadline) && op <= 400; op++ {
			resp, _, err := g.request(builder, requestCreateWorldReference, createWorldReferencePayload(op, griefPlugin, 0x55, room))
			if err != nil || resp.Kind != responseCreatedReference || len(resp.Payload) < 10 {
				atomic.AddInt64(&builderRefusals, 1)
				continue
			}
			object := resp.Payload[9:]
			mu.Lock()
			created = append(created, object)
			mu.Unlock()
			for _, kind := range [][]byte{{worldMutationRemoved, removedDisabled}, {worldMutationEnabled}} {
				if answerOf(builder, worldReport(mutationIn(room, object, kind...), generation)) != "accepted" {
					atomic.AddInt64(&builderRefusals, 1)
				}
			}
		}
	}()
	g.pipeline(c, 4, func(_ int, i int) bool {
		mu.Lock()
		if len(created) == 0 {
			mu.Unlock()
			time.Sleep(10 * time.Millisecond)
			return true
		}
		object := created[i%len(created)]
		mu.Unlock()
		kinds := [][]byte{{worldMutationRemoved, removedDisabled}, {worldMutationRemoved, removedPickedUp}, {worldMutationEnabled}}
		_, err := g.send(c, "switch", worldReport(mutationIn(room, object, kinds[i%3]...), 0))
		return err == nil
	})
	wg.Wait()
	_, answer, err := g.cellRecords(builder, room)
	if err != nil {
		return "", err
	}
	kept := 0
	for _, object := range created {
		if bytes.Contains(answer, append(append([]byte{}, object...), worldMutationCreated)) {
			kept++
		}
	}
	held := kept == len(created) && len(created) > 0
	return fmt.Sprintf("%s: creation kept: %s (%d of %d objects disabled and enabled again still created in the "+
		"cell's answer; builder refusals %d); griefer: %s%s", heldOrFailed(held), yesOrNo(held), kept, len(created),
		atomic.LoadInt64(&builderRefusals), g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- A flood of created actors, then a kill right after an answer

// griefActorFlood: an honest simulator (127.0.0.2) creates an actor and
// lists it in its roster; 16 keys, 8 on the honest players' address and 8
// on 127.0.0.3, each in a cell of its own, ask for actors under fresh
// operation ids, 16 in flight each, until refused. The honest actor must
// still be listed. Afterwards the cell's next simulator creates a second
// actor and the server is killed right after the answer; after the restart
// both actors are listed again when the cell's new simulator seeds its
// roster, and the next actor gets an id above every id answered before.
func griefActorFlood(g *grieferRun) (string, error) {
	const room, firstRoom = 0x8201, 0x8210
	owner, _, err := g.playerIn("127.0.0.2", "owner", room)
	if err != nil {
		return "", err
	}
	defer owner.close()
	first, firstID, err := g.createActor(owner, 1, room)
	if err != nil {
		return "", err
	}
	seedRoster := func(c *griefClient, actors ...[]byte) string {
		entries := make([][]byte, 0, len(actors))
		for _, actor := range actors {
			entries = append(entries, rosterEntryOf(actor, 0))
		}
		return answerOf(c, rosterSeed(syncCell(room), entries...))
	}
	if answer := seedRoster(owner, first); answer != "accepted" {
		return "", fmt.Errorf("the owner's roster seed was %s", answer)
	}
	var clients []*griefClient
	defer func() { closeAll(clients) }()
	for n, source := range []string{"127.0.0.1", "127.0.0.3"} {
		keys, err := g.keysFrom(source, 8, func(k int) uint32 { return firstRoom + uint32(8*n+k) })
		clients = append(clients, keys...)
		if err != nil {
			return "", err
		}
	}
	var highest uint64
	g.eachKey(clients, 16, func(k int, c *griefClient, i int) bool {
		w := (&wireWriter{}).u64(uint64(i)+1).str(griefPlugin).u32(0xA0).syncInterior(griefPlugin, firstRoom+uint32(k))
		resp, _, err := g.request(c, requestCreateActor, w.vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b)
		if err == nil && resp.Kind == responseCreatedReference && len(resp.Payload) >= 18 {
			g.acks.count("created")
			for id := binary.LittleEndian.Uint64(resp.Payload[10:18]); ; {
				seen := atomic.LoadUint64(&highest)
				if id <= seen || atomic.CompareAndSwapUint64(&highest, seen, id) {
					break
				}
			}
		}
		return err == nil
	})
	_, listed, err := g.roster(owner, room)
	if err != nil {
		return "", err
	}
	stillListed := bytes.Contains(listed, rosterEntryOf(first, 0))
	note := fmt.Sprintf("16 keys on two addresses: %s; honest actor %d still listed: %s", g.acks.outcomesText(),
		firstID, yesOrNo(stillListed))
	g.afterwards = func() (string, error) {
		return keptAcrossKill(g, room, first, firstID, max64u(atomic.LoadUint64(&highest), firstID), stillListed, seedRoster)
	}
	return note, nil
}

func max64u(a, b uint64) uint64 {
	if a > b {
		return a
	}
	return b
}

// keptAcrossKill has the cell's next simulator create a second actor, kills
// the server right after the answer, restarts it and checks what the
// restarted server keeps.
func keptAcrossKill(g *grieferRun, room uint32, first []byte, firstID, highest uint64, listed bool,
	seedRoster func(c *griefClient, actors ...[]byte) string) (string, error) {
	owner, _, err := g.playerIn("127.0.0.2", "next owner", room)
	if err != nil {
		return "", err
	}
	second, secondID, err := g.createActor(owner, 2, room)
	owner.close()
	if err != nil {
		return "", err
	}
	if err := g.server.restart(); err != nil {
		return "", err
	}
	again, _, err := g.playerIn("127.0.0.2", "owner again", room)
	if err != nil {
		return "", err
	}
	defer again.close()
	seeded := seedRoster(again, first, second)
	_, roster, err := g.roster(again, room)
	if err != nil {
		return "", err
	}
	bothListed := bytes.Contains(roster, rosterEntryOf(first, 0)) && bytes.Contains(roster, rosterEntryOf(second, 0))
	_, nextID, err := g.createActor(again, 3, room)
	if err != nil {
		return "", err
	}
	fresh := nextID > max64u(highest, secondID)
	return fmt.Sprintf("%s: actor %d answered, killed right after; after the restart the roster seed was %s and "+
		"lists actors %d and %d: %s; the next actor got id %d (highest answered before %d): new id: %s",
		heldOrFailed(listed && bothListed && fresh), secondID, seeded, firstID, secondID, yesOrNo(bothListed), nextID,
		max64u(highest, secondID), yesOrNo(fresh)), nil
}
