// Griefer scenarios that fill a server-wide table from 4 networks with its
// real bounds, then check that an honest player of a fifth network is still
// served: the actor rosters (131,072 entries; 8,192 a player, four players'
// worth a network) and the world-mutation records (512 MiB of cost; 32 MiB
// a reporter, four reporters' worth a network). Both make room when full by
// giving up the oldest entries of the network holding the most; each
// scenario reads the server's log for the line that says so, and reads
// back what the tables hold.
package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// The server's log lines these scenarios look for.
const (
	rosterRoomLine     = "actor roster entries given up to make room: their network holds the most actors"
	rosterRefusalLine  = "actor roster entry refused: the rosters hold as many actors as they may"
	mutationRoomLine   = "world mutation records given up to make room: their network holds the most records on the server"
	mutationRefuseLine = "world mutation rejected: the world-mutation records are at a bound"
)

// fillKeys joins `keys` keys on each of 4 networks (127.0.<first>.1 to
// 127.0.<first+3>.1), each in an interior cell of its own from `firstRoom`
// on, its game ticking until `stop` closes.
func (g *grieferRun) fillKeys(first, keys int, firstRoom uint32, stop <-chan struct{}) ([]*griefClient, error) {
	var clients []*griefClient
	for n := 0; n < 4; n++ {
		joined, err := g.keysFrom(fmt.Sprintf("127.0.%d.1", first+n), keys, func(k int) uint32 { return firstRoom + uint32(keys*n+k) })
		clients = append(clients, joined...)
		if err != nil {
			return clients, err
		}
	}
	for k, c := range clients {
		go keepTicking(c, interiorCell(firstRoom+uint32(k)), stop)
	}
	return clients, nil
}

// logFieldCounts counts, over the lines of the server's log with the
// message `message`, each value of the field `field` ("value ×lines").
func (s *loadServer) logFieldCounts(message, field string) string {
	counts := map[string]int{}
	s.logLines(func(line string) {
		if logMessage(line) == message {
			counts[logField(line, field)]++
		}
	})
	if len(counts) == 0 {
		return "none"
	}
	var parts []string
	for value, n := range counts {
		parts = append(parts, fmt.Sprintf("%s ×%d", value, n))
	}
	sort.Strings(parts)
	return strings.Join(parts, ", ")
}

// logLineBy is the first line of the server's log with `message` whose
// player_id is `player`, "" when none.
func (s *loadServer) logLineBy(message string, player uint64) string {
	found := ""
	s.logLines(func(line string) {
		if found == "" && logMessage(line) == message && logField(line, "player_id") == fmt.Sprint(player) {
			found = line
		}
	})
	return found
}

// rosterCount is the number of entries a roster answer lists.
func rosterCount(listing []byte, cell []byte) int {
	at := len(cell) + 8
	if len(listing) < at+2 {
		return -1
	}
	return int(binary.LittleEndian.Uint16(listing[at:]))
}

// ---- Actor rosters filled from 4 networks

// griefRosterTable: 16 keys on 4 networks (127.0.60.1 to 127.0.63.1), each
// standing in a cell of its own, its game ticking, load made-up cells one
// after another and seed each one's roster with 600 made-up actors, 2 in
// flight each, reading each roster back to count what the seed kept, until
// a seed keeps none (a key's share is 8,192 entries, so 16 keys at their
// shares fill the server's 131,072) or 90 s have passed; each key then
// reports one more actor, which is refused. Then an honest simulator of a
// fifth network (127.0.64.2) seeds its cell's roster with 8 actors and
// lists a ninth; its roster must hold all 9, the room made from the
// networks holding the most.
func griefRosterTable(g *grieferRun) (string, error) {
	const firstRoom, honestRoom, firstCell, cellsPerKey, perSeed = 0x9C00, 0x9CF0, 0x9C1000, 200, 600
	stop := make(chan struct{})
	defer close(stop)
	clients, err := g.fillKeys(60, 4, firstRoom, stop)
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	started := time.Now()
	limit := started.Add(90 * time.Second)
	var kept, leftOut, seeds int64
	var fullAt atomic.Value
	next := make([]int64, len(clients))
	last := make([]uint32, len(clients))
	var wg sync.WaitGroup
	for k, c := range clients {
		for w := 0; w < 2; w++ {
			wg.Add(1)
			go func(k int, c *griefClient) {
				defer wg.Done()
				for time.Now().Before(limit) {
					j := atomic.AddInt64(&next[k], 1) - 1
					if j >= cellsPerKey {
						return
					}
					form := firstCell + uint32(k*cellsPerKey) + uint32(j)
					if ok, err := g.send(c, "load", cellMessage(msgLoadSimulationCell, c.player, interiorCell(form), true)); err != nil || !ok {
						return
					}
					seed := newMessage(reliableMagic, msgSeedActorRoster).raw(syncCell(form)).u64(0).u16(perSeed)
					for a := 0; a < perSeed; a++ {
						seed.raw(rosterEntryOf(placedReference(griefPlugin, 0xA00000+uint32(a), form), 0))
					}
					if ok, err := g.send(c, "roster seed", seed.b); err != nil || !ok {
						return
					}
					atomic.AddInt64(&seeds, 1)
					n := rosterCount(rosterListing(c, syncCell(form)), syncCell(form))
					if n < 0 {
						g.acks.count("roster unanswered")
						return
					}
					atomic.AddInt64(&kept, int64(n))
					atomic.StoreUint32(&last[k], form)
					if n == perSeed {
						continue
					}
					atomic.AddInt64(&leftOut, int64(perSeed-n))
					fullAt.CompareAndSwap(nil, time.Since(started))
					if n == 0 {
						atomic.StoreInt64(&next[k], cellsPerKey) // the key's share is reached
						return
					}
				}
			}(k, c)
		}
	}
	wg.Wait()
	took := time.Since(started)
	// One more actor from each key, in its last cell: past its share.
	for k, c := range clients {
		form := atomic.LoadUint32(&last[k])
		if form == 0 {
			continue
		}
		change := rosterChange(syncCell(form), rosterUpserted, rosterEntryOf(placedReference(griefPlugin, 0xB00000, form), 0))
		if _, err := g.send(c, "roster change past the share", change); err != nil {
			return "", err
		}
	}

	honest, _, err := g.playerIn("127.0.64.2", "honest simulator", honestRoom)
	if err != nil {
		return "", err
	}
	defer honest.close()
	go keepTicking(honest, interiorCell(honestRoom), stop)
	cell := syncCell(honestRoom)
	var actors [][]byte
	for a := 0; a < 9; a++ {
		actors = append(actors, placedReference(griefPlugin, 0xE00+uint32(a), honestRoom))
	}
	var entries [][]byte
	for _, actor := range actors[:8] {
		entries = append(entries, rosterEntryOf(actor, 0))
	}
	seedAnswer := answerOf(honest, rosterSeed(cell, entries...))
	changeAnswer := answerOf(honest, rosterChange(cell, rosterUpserted, rosterEntryOf(actors[8], 0)))
	listing := rosterListing(honest, cell)
	listed := 0
	for _, actor := range actors {
		if bytes.Contains(listing, actor) {
			listed++
		}
	}
	room := g.server.logLineBy(rosterRoomLine, honest.player)
	roomNote := "no line of the honest simulator's"
	if room != "" {
		roomNote = fmt.Sprintf("given_up=%s entries=%s", logField(room, "given_up"), logField(room, "entries"))
	}
	firstFull := "never"
	if at, ok := fullAt.Load().(time.Duration); ok {
		firstFull = fmt.Sprintf("after %.1f s", at.Seconds())
	}
	filled := atomic.LoadInt64(&kept) >= 131072
	verdict := "held: the honest simulator's roster holds all 9 of its actors"
	switch {
	case !filled:
		verdict = fmt.Sprintf("FAILED: the rosters never filled (%d entries kept)", atomic.LoadInt64(&kept))
	case listed != 9 || seedAnswer != "accepted" || changeAnswer != "accepted":
		verdict = fmt.Sprintf("FAILED: the honest simulator's roster holds %d of its 9 actors (%d listed)", listed,
			rosterCount(listing, cell))
	}
	return fmt.Sprintf("%s; 16 keys on 4 networks seeded %d rosters of %d made-up actors in %.1f s: %d entries kept, "+
		"%d left out (first seed left short %s); keys: %s; log %q bound: %s; an honest simulator of a fifth network: "+
		"seed of 8 %s, a ninth listed %s, its roster lists %d; room made for it (%q): %s",
		verdict, atomic.LoadInt64(&seeds), perSeed, took.Seconds(), atomic.LoadInt64(&kept), atomic.LoadInt64(&leftOut),
		firstFull, g.acks.outcomesText(), rosterRefusalLine, g.server.logFieldCounts(rosterRefusalLine, "bound"),
		seedAnswer, changeAnswer, rosterCount(listing, cell), rosterRoomLine, roomNote), nil
}

// ---- World-mutation records filled from 4 networks

// griefMutationStore: 16 keys on 4 networks (127.0.70.1 to 127.0.73.1),
// each standing in a cell of its own, its game ticking, load 8 made-up
// cells each, which they so simulate, and report changes to made-up
// references of them, 4,000 to a cell (a cell holds 16,383 of one address
// block's records and 4,194,240 of its bytes: 13,000 of these), each
// record made large with a 250-byte plug-in name, 96 in flight each,
// until what they reported would cost 2% more than the store's 512 MiB,
// 50,000 reports have been refused (a refused worker waits 100 ms) or
// 140 s have passed. Some 184,000 such records fill the store; four
// reporters' shares of a network together outweigh a quarter of it, so
// the store fills before the networks' shares do, and from then on a
// network's record takes the place of the heaviest network's. Then an
// honest builder of a fifth network (127.0.74.2) stands in its cell and
// reports 5 doors: each must be accepted and its cell list them, and the
// records they took the place of must come from the griefers' networks
// (every key's cells are read back before and after).
func griefMutationStore(g *grieferRun) (string, error) {
	const firstRoom, honestRoom, firstCell, keys, cellsPerKey, perCell = 0x9D00, 0x9DF0, 0x9D1000, 4, 8, 4000
	// A report is answered once the save holding it is written, so the
	// rate is what is in flight over a save's time: 96 a key, within a
	// connection's 100 streams.
	const inFlight = 96
	stop := make(chan struct{})
	defer close(stop)
	clients, err := g.fillKeys(70, keys, firstRoom, stop)
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	cellOf := func(k, j int) uint32 { return firstCell + uint32(k*cellsPerKey+j) }
	for k, c := range clients {
		for j := 0; j < cellsPerKey; j++ {
			if answer := answerOf(c, cellMessage(msgLoadSimulationCell, c.player, interiorCell(cellOf(k, j)), true)); answer != "accepted" {
				return "", fmt.Errorf("a key loading its cell: %s", answer)
			}
		}
	}
	// The cell's name is short: a report is answered once saved, and a
	// save's time grows with the bytes held, so records of 322 bytes fill
	// the store's cost sooner than records of 806 with a long cell name.
	longPlugin := strings.Repeat("p", 246) + ".esm"
	made := func(k, i int) []byte {
		room := cellOf(k, (i/perCell)%cellsPerKey)
		w := (&wireWriter{}).syncInterior(griefPlugin, room)
		w.u8(referenceStaticPlaced).str(longPlugin).u32(uint32(0x100000+i)).syncInterior(griefPlugin, room).u8(0)
		return w.u8(worldMutationOpenStateChanged).u8(1).b
	}
	// A record encodes its sequence, reporter, generation and time (32
	// bytes) and the mutation as reported; against the server's bound it
	// costs its bytes twice, 1,504 fixed and 768 for its group entry.
	recordBytes := 32 + len(made(0, 0))
	recordCost := int64(2*recordBytes + 1504 + 768)
	enough := (int64(512<<20) + int64(512<<20)/50) / recordCost
	started := time.Now()
	limit := started.Add(140 * time.Second)
	var recorded, refused int64
	var firstRefusal atomic.Value
	next := make([]int64, len(clients))
	var wg sync.WaitGroup
	for k, c := range clients {
		for w := 0; w < inFlight; w++ {
			wg.Add(1)
			go func(k int, c *griefClient) {
				defer wg.Done()
				for time.Now().Before(limit) && atomic.LoadInt64(&refused) < 50000 && atomic.LoadInt64(&recorded) < enough {
					i := int(atomic.AddInt64(&next[k], 1) - 1)
					ok, err := g.send(c, "made-up record", worldReport(made(k, i), 0))
					if err != nil {
						return
					}
					if ok {
						atomic.AddInt64(&recorded, 1)
						continue
					}
					if atomic.AddInt64(&refused, 1) == 1 {
						firstRefusal.Store(fmt.Sprintf("after %.1f s, %d reports answered accepted by then",
							time.Since(started).Seconds(), atomic.LoadInt64(&recorded)))
					}
					// A refusal is answered at once, an acceptance once saved:
					// a refused worker waits, so that the others' reports,
					// which may still make room, are not crowded out.
					time.Sleep(100 * time.Millisecond)
				}
			}(k, c)
		}
	}
	wg.Wait()
	took := time.Since(started)

	// The records each network's keys hold, read back from their cells.
	heldBy := func() ([4]int64, error) {
		var held [4]int64
		for k, c := range clients {
			for j := 0; j < cellsPerKey; j++ {
				resp, _, err := g.request(c, requestWorldMutationsForCell, syncCell(cellOf(k, j)))
				if err != nil || resp.Kind != responseWorldMutationsForCell || len(resp.Payload) < 2 {
					return held, fmt.Errorf("the records of a key's cell: kind %d (%v)", resp.Kind, err)
				}
				held[k/keys] += int64(binary.LittleEndian.Uint16(resp.Payload))
			}
		}
		return held, nil
	}
	before, err := heldBy()
	if err != nil {
		return "", err
	}
	honest, _, err := g.playerIn("127.0.74.2", "honest builder", honestRoom)
	if err != nil {
		return "", err
	}
	defer honest.close()
	go keepTicking(honest, interiorCell(honestRoom), stop)
	doors := &opStats{}
	for d := 0; d < 5; d++ {
		doors.count("door " + answerOf(honest, worldReport(openStateMutation(griefPlugin, honestRoom, 0xD00+uint32(d), true), 0)))
	}
	listed, _, err := g.cellRecords(honest, honestRoom)
	if err != nil {
		return "", err
	}
	after, err := heldBy()
	if err != nil {
		return "", err
	}
	var held, givenUp int64
	var perNetwork []string
	for n := range before {
		held += before[n]
		givenUp += before[n] - after[n]
		perNetwork = append(perNetwork, fmt.Sprintf("%d (%d)", before[n], before[n]-after[n]))
	}
	room := g.server.logLineBy(mutationRoomLine, honest.player)
	roomNote := "none of the honest builder's (one line a minute)"
	if room != "" {
		roomNote = fmt.Sprintf("the honest builder's given_up=%s reporter=%s", logField(room, "given_up"), logField(room, "reporter"))
	}
	filled := held < atomic.LoadInt64(&recorded) && held*recordCost > int64(500<<20)
	verdict := "held: every door of the honest builder was accepted and its cell lists them, in the room of the griefers' records"
	switch {
	case !filled:
		verdict = fmt.Sprintf("FAILED: the store never filled (it holds %d of %d records)", held, atomic.LoadInt64(&recorded))
	case doors.get("door accepted") != 5 || listed != 5:
		verdict = fmt.Sprintf("FAILED: the honest builder's doors: %s; its cell lists %d", doors.outcomesText(), listed)
	case givenUp < 1:
		verdict = "FAILED: the honest builder's doors were accepted but no griefer's record made room for them"
	}
	refusalNote := "never"
	if r, ok := firstRefusal.Load().(string); ok {
		refusalNote = r
	}
	return fmt.Sprintf("%s; 16 keys on 4 networks reported %d made-up records of %d bytes in %.1f s (%.0f a second), "+
		"%d refused (first refusal %s); the store then held %d of them (%s of server cost at %d B each); "+
		"per network held (given up for the honest doors): %s; keys: %s; log %q bound: %s; "+
		"an honest builder of a fifth network: %s, its cell lists %d; lines %q: %d, %s",
		verdict, atomic.LoadInt64(&recorded), recordBytes, took.Seconds(),
		float64(atomic.LoadInt64(&recorded))/took.Seconds(), atomic.LoadInt64(&refused), refusalNote, held,
		byteSize(held*recordCost), recordCost, strings.Join(perNetwork, ", "), g.acks.outcomesText(), mutationRefuseLine,
		g.server.logFieldCounts(mutationRefuseLine, "bound"), doors.outcomesText(), listed, mutationRoomLine,
		g.server.logLinesWith(mutationRoomLine), roomNote), nil
}
