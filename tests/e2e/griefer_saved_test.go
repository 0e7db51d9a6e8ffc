// Griefer scenarios about numbers, saves and shares an honest player relies
// on, beside the griefer: record numbers across a kill, an actor walking
// between cells while a griefer moves it, replayed container requests,
// writes that fail, a builder beside a griefer filling its cell, and
// rosters with the longest plug-in names (griefer_kept_test.go has the
// helpers).
package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// ---- Record numbers across a restart

// griefSequences, on a server whose picked-up items respawn after 2 s: the
// griefer picks up item after placed item of its own cell while an honest
// watcher (127.0.0.2) in the cell notes the record numbers it is told.
// Afterwards the records respawn and are swept out, a container seeding
// saves the store without them, and the server is killed and restarted;
// the watcher's door report must then get a number above every one told.
func griefSequences(g *grieferRun) (string, error) {
	const room = 0x8301
	c, err := g.grieferIn("griefer", room)
	if err != nil {
		return "", err
	}
	defer c.close()
	watcher, watched, err := g.playerIn("127.0.0.2", "watcher", room)
	if err != nil {
		return "", err
	}
	g.pipeline(c, 8, func(_ int, i int) bool {
		item := placedReference(griefPlugin, 0x100000+uint32(i), room)
		_, err := g.send(c, "pick-up", worldReport(mutationIn(room, item, worldMutationRemoved, removedPickedUp), 0))
		return err == nil
	})
	time.Sleep(500 * time.Millisecond)
	var told uint64
	applied := watched.of(evWorldMutationApplied)
	for _, e := range applied {
		if len(e.ev.Payload) >= 8 {
			told = max64u(told, binary.LittleEndian.Uint64(e.ev.Payload))
		}
	}
	note := fmt.Sprintf("pick-ups: %s; the watcher was told %d records, the highest number %d", g.acks.outcomesText(),
		len(applied), told)
	g.afterwards = func() (string, error) {
		defer watcher.close()
		time.Sleep(2*grieferRespawnSeconds*time.Second + time.Second)
		chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC3, room)).b
		if _, _, err := g.request(watcher, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 1, 1)); err != nil {
			return "", err
		}
		left, _, err := g.cellRecords(watcher, room)
		if err != nil {
			return "", err
		}
		if err := g.server.restart(); err != nil {
			return "", err
		}
		again, _, err := g.playerIn("127.0.0.2", "watcher again", room)
		if err != nil {
			return "", err
		}
		defer again.close()
		door := openStateMutation(griefPlugin, room, 0xD00, true)
		answer := answerOf(again, worldReport(door, 0))
		_, records, err := g.cellRecords(again, room)
		if err != nil {
			return "", err
		}
		at := bytes.Index(records, door)
		if answer != "accepted" || at < 8 {
			return fmt.Sprintf("FAILED: after the restart the door report was %s", answer), nil
		}
		number := binary.LittleEndian.Uint64(records[at-8:])
		return fmt.Sprintf("%s: %d records left in the cell before the kill; after the restart the next record got "+
			"number %d: new number: %s", heldOrFailed(number > told), left, number, yesOrNo(number > told)), nil
	}
	return note, nil
}

// ---- An actor walking between cells

// griefActorWalk: an honest simulator A (127.0.0.2) creates an actor in its
// cell, fills its pockets and lists it; honest simulator B (127.0.0.3)
// simulates the next cell and has A's loaded, as a neighbour's game does
// (the actor walks over from it). The griefer, simulator of a third cell, sends
// the actor's object and actor transforms into its cell and lists it dead
// there, over and over. Halfway, the actor walks from A's cell into B's: A's
// roster lets it go and B's roster change lists it, which must be accepted.
// The pockets must be full at the end.
func griefActorWalk(g *grieferRun) (string, error) {
	const from, to, den = 0x8401, 0x8402, 0x8403
	a, _, err := g.playerIn("127.0.0.2", "simulator A", from)
	if err != nil {
		return "", err
	}
	defer a.close()
	b, _, err := g.playerIn("127.0.0.3", "simulator B", to)
	if err != nil {
		return "", err
	}
	defer b.close()
	if answer := answerOf(b, cellMessage(msgLoadSimulationCell, b.player, interiorCell(from), true)); answer != "accepted" {
		return "", fmt.Errorf("loading A's cell: %s", answer)
	}
	actor, id, err := g.createActor(a, 1, from)
	if err != nil {
		return "", err
	}
	pockets, err := g.fillPockets(a, id)
	if err != nil {
		return "", err
	}
	rosterOf := func(room uint32, entries ...[]byte) []byte { return rosterSeed(syncCell(room), entries...) }
	change := func(room uint32, kind byte, body []byte) []byte { return rosterChange(syncCell(room), kind, body) }
	for _, seed := range []struct {
		c    *griefClient
		room uint32
		body []byte
	}{{a, from, rosterOf(from, rosterEntryOf(actor, 0))}, {b, to, rosterOf(to, rosterEntryOf(placedReference(griefPlugin, 0xA1, to), 0))}} {
		if answer := answerOf(seed.c, seed.body); answer != "accepted" {
			return "", fmt.Errorf("seeding the roster of %#x: %s", seed.room, answer)
		}
	}
	c, err := g.grieferIn("griefer", den)
	if err != nil {
		return "", err
	}
	defer c.close()
	moved := (&wireWriter{}).u8(2).u64(id).syncInterior(griefPlugin, den).str(griefPlugin).u32(0xA0).b
	walked := make(chan [2]string, 1)
	go func() {
		time.Sleep(time.Until(g.start.Add(g.deadline.Sub(g.start) / 2)))
		let := answerOf(a, change(from, rosterRemoved, actor))
		walk := answerOf(b, change(to, rosterUpserted, rosterEntryOf(actor, 0)))
		walked <- [2]string{let, walk}
	}()
	g.pipeline(c, 2, func(_ int, i int) bool {
		_ = c.conn.SendMessage(objectTransformDatagram(c.player, actor, griefPlugin, den, Vec3{float32(i), 0, 0}, i%2 == 0))
		_ = c.conn.SendMessage(actorTransformDatagram(c.player, griefPlugin, den, actor, uint32(i+1), Vec3{float32(i), 0, 0}))
		name := actor
		if i%2 == 1 {
			name = moved
		}
		var err error
		if i%4 < 2 {
			_, err = g.send(c, "roster seed", rosterOf(den, rosterEntryOf(name, 1)))
		} else {
			_, err = g.send(c, "roster death", change(den, rosterUpserted, rosterEntryOf(name, 1)))
		}
		time.Sleep(20 * time.Millisecond)
		return err == nil
	})
	walk := <-walked
	_, listed, err := g.roster(b, to)
	if err != nil {
		return "", err
	}
	count, err := g.countIn(a, pockets, 0xBEEF)
	if err != nil {
		return "", err
	}
	inB := bytes.Contains(listed, rosterEntryOf(actor, 0))
	held := walk[0] == "accepted" && walk[1] == "accepted" && inB && count == 3
	return fmt.Sprintf("%s: A let the actor go: %s; roster change in B's cell: %s; listed by B: %s; pockets %d of 3; "+
		"griefer's transforms and rosters: %s%s", heldOrFailed(held), walk[0], okOrNot(walk[1] == "accepted"),
		yesOrNo(inB), count, g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- Replayed container requests

// griefReplay: in one cell, player A (the griefer, on the honest players'
// address) puts an item into a chest, honest B (127.0.0.3) puts one after
// it, and A sends its put again under the same operation id, over and over;
// honest watcher P (127.0.0.4) notes every snapshot of the chest it is told.
// Taken in the order the server numbered them, P's snapshots must never go
// back to an older revision.
func griefReplay(g *grieferRun) (string, error) {
	const room = 0x8501
	c, err := g.grieferIn("griefer", room)
	if err != nil {
		return "", err
	}
	defer c.close()
	b, _, err := g.playerIn("127.0.0.3", "B", room)
	if err != nil {
		return "", err
	}
	defer b.close()
	watcher, watched, err := g.playerIn("127.0.0.4", "watcher", room)
	if err != nil {
		return "", err
	}
	defer watcher.close()
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC5, room)).b
	if _, _, err := g.request(c, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 1, 1)); err != nil {
		return "", err
	}
	revisionOf := func(resp ServerResponse) uint64 { return transactionRevision(resp, chest) }
	put := func(p *griefClient, operation, revision uint64) ServerResponse {
		w := (&wireWriter{}).u64(operation).raw(chest).u64(revision).u8(transferPut)
		resp, _, _ := g.request(p, requestContainerTransaction, containerStack(w, 1).u32(1).b)
		return resp
	}
	revision := uint64(1)
	var honestRefused, rounds int
	for operation := uint64(1); time.Now().Before(g.deadline); operation++ {
		first := put(c, operation, revision)
		g.acks.count("put " + transactionStatus(first))
		second := put(b, 1<<32+operation, revisionOf(first))
		if transactionStatus(second) != "committed" {
			honestRefused++
		}
		g.acks.count("replay " + transactionStatus(put(c, operation, revision)))
		revision = max64u(revisionOf(second), revisionOf(first))
		rounds++
	}
	time.Sleep(500 * time.Millisecond)
	told := watched.of(evContainerSnapshotUpdated)
	sort.Slice(told, func(i, j int) bool { return told[i].ev.Sequence < told[j].ev.Sequence })
	var newest uint64
	older := 0
	for _, e := range told {
		if len(e.ev.Payload) < len(chest)+8 || !bytes.HasPrefix(e.ev.Payload, chest) {
			continue
		}
		r := binary.LittleEndian.Uint64(e.ev.Payload[len(chest):])
		if r < newest {
			older++
		}
		newest = max64u(newest, r)
	}
	return fmt.Sprintf("%s: %d rounds (put, honest put, replay); the watcher got %d snapshots, up to revision %d, "+
		"older snapshots after newer: %d; honest puts not committed: %d; griefer: %s%s", heldOrFailed(older == 0),
		rounds, len(told), newest, older, honestRefused, g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- Writes that fail

// blockSaveWrites makes every save of the server in `dir` fail until the
// returned function is called: a directory sits where the save's temporary
// file goes.
func blockSaveWrites(dir string) (unblock func() error, err error) {
	blocker := filepath.Join(dir, "state", "server-save.tmp")
	if err := os.MkdirAll(filepath.Join(blocker, "inside"), 0o755); err != nil {
		return nil, err
	}
	return func() error { return os.RemoveAll(blocker) }, nil
}

// griefUnsaved: honest A (127.0.0.2) puts and takes an item of a chest
// while honest B (127.0.0.3) stands at it, and the griefer toggles a door of
// its own cell as fast as its answers come, so saves queue. For every
// commit the time from A's answer to B's news of it is measured. Afterwards
// the save file cannot be written: A takes the whole chest, B must hear
// nothing; the server is killed, the disk comes back, and after the restart
// the chest must hold what it held before the take.
func griefUnsaved(g *grieferRun) (string, error) {
	const room, den = 0x8601, 0x8602
	// A and B stay for the check afterwards, which closes them (a failed
	// scenario ends the run).
	a, _, err := g.playerIn("127.0.0.2", "A", room)
	if err != nil {
		return "", err
	}
	b := &eventLog{}
	peer, err := g.grieferFrom("127.0.0.3", "B", b.add)
	if err != nil {
		a.close()
		return "", err
	}
	if err := g.enterPrivateCell(peer, room); err != nil {
		return "", err
	}
	c, err := g.grieferIn("griefer", den)
	if err != nil {
		return "", err
	}
	defer c.close()
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC6, room)).b
	if _, _, err := g.request(a, requestSeedContainerSnapshot, containerSnapshot(chest, 0, griefPlugin, 1, 3)); err != nil {
		return "", err
	}
	answered := map[uint64]time.Time{}
	revision := uint64(1)
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		for operation := uint64(1); time.Now().Before(g.deadline); operation++ {
			direction := byte(transferPut)
			if operation%2 == 0 {
				direction = transferTake
			}
			w := (&wireWriter{}).u64(operation).raw(chest).u64(revision).u8(direction)
			resp, _, err := g.request(a, requestContainerTransaction, containerStack(w, 1).u32(1).b)
			if err != nil || transactionStatus(resp) != "committed" {
				continue
			}
			revision = transactionRevision(resp, chest)
			answered[revision] = time.Now()
		}
	}()
	g.pipeline(c, 4, func(_ int, i int) bool {
		_, err := g.send(c, "door", worldReport(openStateMutation(griefPlugin, den, 0xD00, i%2 == 0), 0))
		return err == nil
	})
	wg.Wait()
	time.Sleep(500 * time.Millisecond)
	var gaps latencyHistogram
	early := 0
	for _, e := range b.of(evContainerSnapshotUpdated) {
		if len(e.ev.Payload) < len(chest)+8 || !bytes.HasPrefix(e.ev.Payload, chest) {
			continue
		}
		if at, ok := answered[binary.LittleEndian.Uint64(e.ev.Payload[len(chest):])]; ok {
			if e.at.Before(at) {
				early++
			} else {
				gaps.add(e.at.Sub(at))
			}
		}
	}
	note := fmt.Sprintf("%d commits answered; B heard of %d of them after the answer (p50 %v later), %d before "+
		"it (answer and news both wait for the save, on separate streams); griefer: %s%s", len(answered), gaps.n,
		roundDuration(gaps.quantile(0.5, 0)), early, g.acks.outcomesText(), g.clientState(c))
	g.afterwards = func() (string, error) {
		defer a.close()
		defer peer.close()
		return unsavedTake(g, a, b, chest, revision, room)
	}
	return note, nil
}

// unsavedTake takes the whole chest while no save can be written, checks
// that the peer hears nothing, kills the server and checks the chest after
// the restart.
func unsavedTake(g *grieferRun, a *griefClient, b *eventLog, chest []byte, revision uint64, room uint32) (string, error) {
	before, err := g.countIn(a, chest, 1)
	if err != nil {
		return "", err
	}
	heard := len(b.of(evContainerSnapshotUpdated))
	unblock, err := blockSaveWrites(g.server.dir)
	if err != nil {
		return "", err
	}
	answered := make(chan struct{})
	go func() {
		w := (&wireWriter{}).u64(1 << 40).raw(chest).u64(revision).u8(transferTake)
		_, _, _, _ = a.exchange(append(requestMessage(1<<40, requestContainerTransaction), containerStack(w, 1).u32(before).b...))
		close(answered)
	}()
	time.Sleep(1500 * time.Millisecond)
	peerHeard := len(b.of(evContainerSnapshotUpdated)) - heard
	takerAnswered := false
	select {
	case <-answered:
		takerAnswered = true
	default:
	}
	g.server.kill()
	if err := unblock(); err != nil {
		return "", err
	}
	if err := g.server.relaunch(); err != nil {
		return "", err
	}
	again, _, err := g.playerIn("127.0.0.2", "A again", room)
	if err != nil {
		return "", err
	}
	defer again.close()
	after, err := g.countIn(again, chest, 1)
	if err != nil {
		return "", err
	}
	held := peerHeard == 0 && !takerAnswered && after == before
	return fmt.Sprintf("%s: while no save could be written the peer heard %d changes and the take was answered: %s; "+
		"after a kill and restart the chest holds %d of %d (the unsaved take was not announced: %s)",
		heldOrFailed(held), peerHeard, yesOrNo(takerAnswered), after, before, yesOrNo(peerHeard == 0)), nil
}

// ---- A builder beside a griefer filling its cell

// griefBuilder: an honest builder (127.0.0.2), simulator of its cell,
// places 8,000 objects, each a member of the cell's workshop, 32 in
// flight, however long that takes; twelve keys on the honest players'
// address stand in the same cell and fill what they may of it with made-up
// records until the deadline. No placement may be refused.
func griefBuilder(g *grieferRun) (string, error) {
	const keys, room = 12, 0x8701
	builder, _, err := g.playerIn("127.0.0.2", "builder", room)
	if err != nil {
		return "", err
	}
	defer builder.close()
	clients, err := g.keysIn(keys, func(int) uint32 { return room })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	var placed, refused int64
	var firstRefusal atomic.Value
	var next int64
	started := time.Now()
	var wg sync.WaitGroup
	for w := 0; w < 32; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for time.Since(started) < grieferBuilderLimit {
				i := atomic.AddInt64(&next, 1)
				if i > grieferBuilderObjects {
					return
				}
				create := (&wireWriter{}).u64(uint64(i)).str(griefPlugin).u32(0x55).syncInterior(griefPlugin, room).
					vec3(Vec3{float32(i), 2, 3}).vec3(Vec3{}).u32(1).u16(0).u8(1).str(griefPlugin).u32(grieferWorkshopBench).u8(0).b
				answer, _, _, err := builder.exchange(append(requestMessage(uint64(i), requestCreateWorldReference), create...))
				resp, decodeErr := decodeResponse(answer)
				if err == nil && decodeErr == nil && resp.Kind == responseCreatedReference && len(resp.Payload) > 8 &&
					resp.Payload[8] == outcomeCreated {
					atomic.AddInt64(&placed, 1)
					continue
				}
				atomic.AddInt64(&refused, 1)
				firstRefusal.CompareAndSwap(nil, fmt.Sprintf("kind %d % x (%v)", resp.Kind, resp.Payload, err))
			}
		}()
	}
	recorded, griefRefused := g.fillCellRecords(clients, room)
	wg.Wait()
	took := time.Since(started)
	refusal := ""
	if r, ok := firstRefusal.Load().(string); ok {
		refusal = "; first refusal " + r
	}
	held := placed == grieferBuilderObjects && refused == 0
	return fmt.Sprintf("%s: the builder placed %d of %d workshop objects in %.1f s, %d refused%s; %d keys on one "+
		"address recorded %d made-up records in the cell, %d refused (%s)", heldOrFailed(held), placed,
		grieferBuilderObjects, took.Seconds(), refused, refusal, keys, recorded, griefRefused, g.acks.outcomesText()), nil
}

// ---- Rosters with the longest plug-in names

// griefLongNames: one player loads made-up cells one after another, seeds
// each one's roster with as many actors as one message carries and unloads
// it again: for the first half of the run with 8-byte plug-in names, for
// the second with 255-byte ones in every name (the cell's, each actor's
// reference and base). The server's log must grow about as fast in both
// halves: a line shows a list's first items, not every name.
func griefLongNames(g *grieferRun) (string, error) {
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	long := strings.Repeat("n", grieferMaxPluginNameLength-4) + ".esm"
	// An actor of three 255-byte names is about 830 bytes; 70 of them make
	// 58 KB, under a message's 64 KiB.
	const perSeed = 70
	half := g.start.Add(g.deadline.Sub(g.start) / 2)
	var seeds [2]int64
	var logAt [3]int64
	logAt[0] = g.server.logFileBytes()
	halfway := make(chan struct{})
	go func() {
		time.Sleep(time.Until(half))
		logAt[1] = g.server.logFileBytes()
		close(halfway)
	}()
	g.pipeline(c, *grieferWorkers, func(_ int, i int) bool {
		phase, plugin := 0, griefPlugin
		if !time.Now().Before(half) {
			phase, plugin = 1, long
		}
		form := 0x900000 + uint32(i)
		cell := (&wireWriter{}).syncInterior(plugin, form).b
		load := newMessage(reliableMagic, msgLoadSimulationCell).u64(c.player).cell(interiorCell(form)).u8(1).raw(cell).b
		if _, err := g.send(c, "load", load); err != nil {
			return false
		}
		seed := newMessage(reliableMagic, msgSeedActorRoster).raw(cell).u64(0).u16(perSeed)
		for k := 0; k < perSeed; k++ {
			reference := (&wireWriter{}).u8(referenceStaticPlaced).str(plugin).u32(0xA00000 + uint32(k)).raw(cell).u8(0).b
			seed.raw(rosterEntryNamed(reference, plugin, 0))
		}
		if _, err := g.send(c, "roster seed", seed.b); err != nil {
			return false
		}
		atomic.AddInt64(&seeds[phase], 1)
		_, err := g.send(c, "unload", cellMessage(msgUnloadSimulationCell, c.player, interiorCell(form), false))
		return err == nil
	})
	<-halfway
	logAt[2] = g.server.logFileBytes()
	lasted := [2]float64{half.Sub(g.start).Seconds(), time.Since(half).Seconds()}
	perRoster := func(phase int) int64 {
		return (logAt[phase+1] - logAt[phase]) / max64(atomic.LoadInt64(&seeds[phase]), 1)
	}
	perSecond := func(phase int) int64 { return int64(float64(logAt[phase+1]-logAt[phase]) / lasted[phase]) }
	ratio := float64(perSecond(1)) / float64(max64(perSecond(0), 1))
	return fmt.Sprintf("%s: log bytes with 8-byte plug-in names %s a second, %s a roster of %d actors with its load "+
		"and unload (%d rosters); with %d-byte ones %s a second (%.1fx), %s a roster (%d rosters); griefer: %s%s",
		heldOrFailed(ratio < 2), byteSize(perSecond(0)), byteSize(perRoster(0)), perSeed, seeds[0],
		grieferMaxPluginNameLength, byteSize(perSecond(1)), ratio, byteSize(perRoster(1)), seeds[1],
		g.acks.outcomesText(), g.clientState(c)), nil
}
