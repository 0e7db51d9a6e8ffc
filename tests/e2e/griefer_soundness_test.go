// Griefer scenarios about soundness rather than load: each tries to corrupt
// what honest players keep or to take something from them, and prints
// whether it held. A late retry of a committed container transaction,
// made-up names for a real cell, a roster naming another cell's actor,
// twenty keys on one address, and rosters and quests grown as fast as the
// server allows. The honest players beside them are measured as in every
// griefer scenario.
package e2e

import (
	"context"
	"crypto/ed25519"
	"crypto/tls"
	"fmt"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func init() {
	grieferCatalogue = append(grieferCatalogue,
		grieferScenario{"retry", griefRetry},
		grieferScenario{"cell-names", griefCellNames},
		grieferScenario{"foreign-actor", griefForeignActor},
		grieferScenario{"one-address", griefOneAddress},
		grieferScenario{"rosters-quests", griefRostersAndQuests},
		grieferScenario{"cell-records", griefCellRecords},
	)
}

// dialFrom connects from a source address of its own (any 127.0.0.0/8
// address reaches the loopback server), so that a scenario can have players
// in two address blocks.
func dialFrom(source, addr string) (quic.Connection, error) {
	local, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(source)})
	if err != nil {
		return nil, err
	}
	remote, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		local.Close()
		return nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{gameALPN}, ServerName: "localhost"}
	conn, err := quic.DialContext(ctx, local, remote, "localhost", tlsConf, ClientConfig())
	if err != nil {
		local.Close()
		return nil, err
	}
	go func() { <-conn.Context().Done(); local.Close() }()
	return conn, nil
}

// grieferFrom joins a player whose packets come from `source`.
func (g *grieferRun) grieferFrom(source, name string, onEvent func(ServerEvent)) (*griefClient, error) {
	return g.grieferAs(source, name, nil, onEvent)
}

// grieferAs is grieferFrom joining with `key` (a new one when nil), so that
// a player can come back as itself.
func (g *grieferRun) grieferAs(source, name string, key ed25519.PrivateKey, onEvent func(ServerEvent)) (*griefClient, error) {
	conn, err := dialFrom(source, g.server.addr)
	if err != nil {
		return nil, fmt.Errorf("%s: %w", name, err)
	}
	c := &griefClient{conn: conn, joined: make(chan uint64, 1), onEvent: onEvent, key: key}
	go c.acceptEvents()
	if err := c.join(name); err != nil {
		c.close()
		return nil, fmt.Errorf("%s: %w", name, err)
	}
	return c, nil
}

// grieferIn joins a player and puts it alone in an interior cell of its
// own, which it then simulates.
func (g *grieferRun) grieferIn(name string, room uint32) (*griefClient, error) {
	c, err := g.griefer(name, nil)
	if err != nil {
		return nil, err
	}
	if err := g.enterPrivateCell(c, room); err != nil {
		c.close()
		return nil, err
	}
	return c, nil
}

// keysIn joins `keys` players from the honest players' address, key k in
// the interior cell room(k). The caller closes them (closeAll), also those
// joined before an error.
func (g *grieferRun) keysIn(keys int, room func(k int) uint32) ([]*griefClient, error) {
	return g.keysFrom("127.0.0.1", keys, room)
}

// keysFrom is keysIn from the address `source`.
func (g *grieferRun) keysFrom(source string, keys int, room func(k int) uint32) ([]*griefClient, error) {
	var clients []*griefClient
	for k := 0; k < keys; k++ {
		c, _, err := g.playerIn(source, fmt.Sprintf("key%d", k), room(k))
		if err != nil {
			return clients, err
		}
		clients = append(clients, c)
	}
	return clients, nil
}

func closeAll(clients []*griefClient) {
	for _, c := range clients {
		c.close()
	}
}

// eachKey runs a pipeline of `workers` loops on every client at once,
// until each stops.
func (g *grieferRun) eachKey(clients []*griefClient, workers int, step func(k int, c *griefClient, i int) bool) {
	var wg sync.WaitGroup
	for k, c := range clients {
		wg.Add(1)
		go func(k int, c *griefClient) {
			defer wg.Done()
			g.pipeline(c, workers, func(_ int, i int) bool { return step(k, c, i) })
		}(k, c)
	}
	wg.Wait()
}

// strangerIn joins a player from another address (127.0.0.2) in the
// interior cell `room`.
func (g *grieferRun) strangerIn(room uint32) (*griefClient, error) {
	stranger, err := g.grieferFrom("127.0.0.2", "stranger", nil)
	if err != nil {
		return nil, err
	}
	if err := g.enterPrivateCell(stranger, room); err != nil {
		stranger.close()
		return nil, err
	}
	return stranger, nil
}

// bigContainerSeed seeds `chest` with -griefer-container-entries stacks of
// five items each: about the largest container one message carries.
func bigContainerSeed(chest []byte) []byte {
	seed := (&wireWriter{}).raw(chest).u64(0).u16(uint16(*grieferEntries))
	for k := 0; k < *grieferEntries; k++ {
		containerStack(seed, 0x10000+uint32(k)).u32(5)
	}
	return seed.b
}

// itemCount reads a container snapshot (identity, revision, stacks) and
// returns the count of `item`, 0 when no stack holds it.
func itemCount(snapshot []byte, identityLength int, item uint32) uint32 {
	r := &wireReader{b: snapshot}
	r.take(identityLength)
	r.u64()
	stacks := int(r.u16())
	var total uint32
	for k := 0; k < stacks && r.err == nil; k++ {
		r.str()
		form := r.u32()
		for mods := int(r.u16()); mods > 0 && r.err == nil; mods-- {
			r.str()
			r.u32()
		}
		if count := r.u32(); form == item {
			total += count
		}
	}
	return total
}

// ---- A late retry

// griefRetry: a player from its own address (127.0.0.2) seeds two big
// containers in its own cell. It puts one item into the first, sends 1,100
// stale transactions of its own, each remembered with the whole container,
// more than the 1,000 operations a player's window holds, and retries the
// put: forgotten, it may be refused as stale but never applied twice. Then
// it puts one item into the second, sends 200 stale transactions of its
// own (past its 4 MiB of snapshots, within its 1,000 operations) while 4
// keys from two other addresses send stale transactions to big containers
// of their own until the deadline, and retries that put: it must be
// answered Committed, never StaleRevision, and applied once.
func griefRetry(g *grieferRun) (string, error) {
	const room, item = 0x7901, 0x1
	c, _, err := g.playerIn("127.0.0.2", "retrier", room)
	if err != nil {
		return "", err
	}
	defer c.close()
	chestIn := func(room, form uint32) []byte {
		return (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, form, room)).b
	}
	seed := func(p *griefClient, chest []byte) error {
		if seeded, _, err := g.request(p, requestSeedContainerSnapshot, bigContainerSeed(chest)); err != nil ||
			seeded.Kind != responseSeedContainerSnapshot || len(seeded.Payload) < 1 || seeded.Payload[0] != seedAccepted {
			return fmt.Errorf("seeding a chest: kind %d (%v)", seeded.Kind, err)
		}
		return nil
	}
	forgotten, kept := chestIn(room, 0xC2), chestIn(room, 0xC3)
	for _, chest := range [][]byte{forgotten, kept} {
		if err := seed(c, chest); err != nil {
			return "", err
		}
	}
	put := func(p *griefClient, chest []byte, operation, revision uint64) (ServerResponse, error) {
		w := (&wireWriter{}).u64(operation).raw(chest).u64(revision).u8(transferPut)
		resp, _, err := g.request(p, requestContainerTransaction, containerStack(w, item).u32(1).b)
		return resp, err
	}
	var pushers []*griefClient
	defer func() { closeAll(pushers) }()
	for k, source := range []string{"127.0.0.1", "127.0.0.1", "127.0.0.3", "127.0.0.3"} {
		p, _, err := g.playerIn(source, fmt.Sprintf("pusher%d", k), room+1+uint32(k))
		if err != nil {
			return "", err
		}
		pushers = append(pushers, p)
		if err := seed(p, chestIn(room+1+uint32(k), 0xC2)); err != nil {
			return "", err
		}
	}
	g.acks = &opStats{}
	var next uint64 = 100
	stale := func(p *griefClient, chest []byte) bool {
		resp, err := put(p, chest, atomic.AddUint64(&next, 1), 1<<40)
		if err == nil {
			g.acks.count(transactionStatus(resp))
		}
		return err == nil
	}
	// retried puts an item into `chest` under `operation`, sends `own` stale
	// transactions, and puts it again as a late retry would, naming the
	// revision it named the first time; it returns the retry's status and
	// how many of the item the chest then holds.
	retried := func(chest []byte, operation uint64, own int) (string, uint32, error) {
		first, err := put(c, chest, operation, 1)
		if err != nil || transactionStatus(first) != "committed" {
			return "", 0, fmt.Errorf("the first put answered %s (%v)", transactionStatus(first), err)
		}
		g.pipeline(c, *grieferWorkers, func(_ int, i int) bool { return i < own && stale(c, chest) })
		retry, err := put(c, chest, operation, 1)
		if err != nil {
			return "", 0, fmt.Errorf("the retry: %w", err)
		}
		count, err := g.countIn(c, chest, item)
		return transactionStatus(retry), count, err
	}
	forgottenStatus, forgottenCount, err := retried(forgotten, 1, 1100)
	if err != nil {
		return "", err
	}
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		g.eachKey(pushers, 4, func(k int, p *griefClient, _ int) bool { return stale(p, chestIn(room+1+uint32(k), 0xC2)) })
	}()
	keptStatus, keptCount, err := retried(kept, 2, 200)
	wg.Wait()
	if err != nil {
		return "", err
	}
	verdict := "held: a retry pushed out by the player's own 1,000 operations answered " + forgottenStatus +
		" and was applied once; a retry whose answer others pushed out answered committed and was applied once"
	if forgottenCount != 1 || keptCount != 1 || keptStatus != "committed" {
		verdict = fmt.Sprintf("FAILED: the retry past the player's own window answered %s (item %d times); the retry "+
			"whose answer others pushed out answered %s (item %d times)", forgottenStatus, forgottenCount, keptStatus,
			keptCount)
	}
	return fmt.Sprintf("stale transactions of the retrier and of 4 keys on two other addresses: %s; %s%s",
		g.acks.outcomesText(), verdict, g.clientState(c)), nil
}

// ---- Made-up names for a real cell

// griefCellNames, in two parts. First the griefer enters a real cell under
// made-up portable names, one after another, and goes back to its own
// cell; then an honest player enters the real cell under its real name,
// simulates it, and reports a door of it opened. Then an honest player in a
// cell of its own watches the griefer load another cell under that cell's
// name, over and over, and reports a door of its own cell opened. Both
// reports must be accepted.
func griefCellNames(g *grieferRun) (string, error) {
	const room, real, home, other = 0x7A00, 0x7A01, 0x7A03, 0x7A02
	c, err := g.grieferIn("griefer", room)
	if err != nil {
		return "", err
	}
	defer c.close()
	named := func(kind byte, form uint32, plugin string, local uint32) []byte {
		return newMessage(reliableMagic, kind).u64(c.player).cell(interiorCell(form)).u8(1).syncInterior(plugin, local).b
	}
	for k := 0; k < 8; k++ {
		if _, err := g.send(c, "enter under a made-up name", named(msgEnterCell, real, fmt.Sprintf("Fake%d.esm", k), real)); err != nil {
			return "", err
		}
	}
	if err := g.enterPrivateCell(c, room); err != nil {
		return "", err
	}
	door := func(p *griefClient, cell uint32) string {
		return answerOf(p, worldReport(openStateMutation(griefPlugin, cell, 0xD00, true), 0))
	}
	visitor, err := g.grieferIn("visitor", real)
	if err != nil {
		return "", err
	}
	defer visitor.close()
	first := door(visitor, real)

	owner, err := g.grieferIn("owner", home)
	if err != nil {
		return "", err
	}
	defer owner.close()
	for k := 0; k < 8; k++ {
		if _, err := g.send(c, "load another cell under an honest name", named(msgLoadSimulationCell, other, griefPlugin, home)); err != nil {
			return "", err
		}
	}
	second := door(owner, home)

	verdict := "held"
	if first != "accepted" || second != "accepted" {
		verdict = "FAILED"
	}
	for time.Now().Before(g.deadline) {
		time.Sleep(100 * time.Millisecond)
	}
	return fmt.Sprintf("%s: after 8 made-up names an honest report under the real name was %s; after another cell "+
		"was loaded under an honest cell's name, its player's report was %s; griefer: %s%s", verdict, first, second,
		g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- A roster naming another cell's actor

// rosterEntryOf is one living (0) or dead (1) actor of a roster.
func rosterEntryOf(reference []byte, lifeState byte) []byte {
	return rosterEntryNamed(reference, griefPlugin, lifeState)
}

// rosterEntryNamed is rosterEntryOf with its base form in `plugin`.
func rosterEntryNamed(reference []byte, plugin string, lifeState byte) []byte {
	w := (&wireWriter{}).raw(reference).str(plugin).u32(0x55)
	w.vec3(Vec3{1, 2, 3}).vec3(Vec3{0, 0, 0}).u8(lifeState)
	w.u8(1).u8(0).u32(0).f32(50).f32(100).f32(0)
	return w.u8(0).u8(0).u8(0).b
}

// griefForeignActor: an honest simulator creates an actor in its cell and
// fills the actor's inventory; the griefer, simulator of a cell of its own,
// names that actor in its roster, alive and then dead, both as the server
// named it and as if it stood in the griefer's cell. The actor's inventory
// must be untouched.
func griefForeignActor(g *grieferRun) (string, error) {
	const home, den = 0x7B01, 0x7B02
	owner, err := g.grieferIn("owner", home)
	if err != nil {
		return "", err
	}
	defer owner.close()
	actor, id, err := g.createActor(owner, 1, home)
	if err != nil {
		return "", err
	}
	inventory, err := g.fillPockets(owner, id)
	if err != nil {
		return "", err
	}

	c, err := g.grieferIn("griefer", den)
	if err != nil {
		return "", err
	}
	defer c.close()
	denCell := (&wireWriter{}).syncInterior(griefPlugin, den).b
	moved := (&wireWriter{}).u8(2).u64(id).syncInterior(griefPlugin, den).str(griefPlugin).u32(0xA0).b
	for _, name := range [][]byte{actor, moved} {
		seedRoster := rosterSeed(denCell, rosterEntryOf(name, 0))
		if _, err := g.send(c, "roster seed", seedRoster); err != nil {
			return "", err
		}
		dead := rosterChange(denCell, rosterUpserted, rosterEntryOf(name, 1))
		if _, err := g.send(c, "roster death", dead); err != nil {
			return "", err
		}
	}
	verdict := "held: the actor's inventory is untouched"
	if count, err := g.countIn(owner, inventory, 0xBEEF); err != nil {
		return "", err
	} else if count != 3 {
		verdict = fmt.Sprintf("FAILED: the actor's inventory holds %d of 3", count)
	}
	for time.Now().Before(g.deadline) {
		time.Sleep(100 * time.Millisecond)
	}
	return fmt.Sprintf("%s; griefer: %s%s", verdict, g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- Twenty keys on one address

// griefOneAddress: twenty players on the honest players' address, each in
// a cell of its own, seed big containers as fast as they may; then a
// player from another address seeds one. The address is held to its share
// while the stranger still creates.
func griefOneAddress(g *grieferRun) (string, error) {
	const keys, firstRoom = 20, 0x7C00
	clients, err := g.keysIn(keys, func(k int) uint32 { return firstRoom + uint32(k) })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	seedOf := func(room uint32, i int) []byte {
		return bigContainerSeed((&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0x100000+uint32(i), room)).b)
	}
	var seeded int64
	g.eachKey(clients, 2, func(k int, c *griefClient, i int) bool {
		resp, _, err := g.request(c, requestSeedContainerSnapshot, seedOf(firstRoom+uint32(k), i))
		if err != nil {
			return false
		}
		if resp.Kind == responseSeedContainerSnapshot && len(resp.Payload) > 0 {
			if resp.Payload[0] == seedAccepted {
				atomic.AddInt64(&seeded, 1)
			}
			g.acks.count(fmt.Sprintf("seed status %d", resp.Payload[0]))
		}
		return true
	})
	stranger, err := g.strangerIn(firstRoom + keys)
	if err != nil {
		return "", err
	}
	defer stranger.close()
	resp, _, err := g.request(stranger, requestSeedContainerSnapshot, seedOf(firstRoom+keys, 0))
	verdict := "FAILED: the stranger's seed was refused"
	if err == nil && resp.Kind == responseSeedContainerSnapshot && len(resp.Payload) > 0 && resp.Payload[0] == seedAccepted {
		verdict = "held: the stranger from another address still creates"
	}
	return fmt.Sprintf("%d keys on one address seeded %d containers of %d stacks (%s); %s%s", keys,
		atomic.LoadInt64(&seeded), *grieferEntries, g.acks.outcomesText(), verdict, g.clientState(clients[0])), nil
}

// ---- Rosters and quests as fast as the server allows

// griefRostersAndQuests: one player loads made-up cells one after another,
// seeding each one's roster with as many actors as one message carries and
// unloading it again, while one worker reports quest after made-up quest.
func griefRostersAndQuests(g *grieferRun) (string, error) {
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	const perSeed = 600 // about 70 bytes an actor: 42 KB, under a message's 64 KiB
	var quests int64
	g.pipeline(c, *grieferWorkers, func(worker int, i int) bool {
		if worker == 0 {
			quest := syncForm(griefPlugin, 0x800000+uint32(i))
			w := (&wireWriter{}).raw(quest).str(fmt.Sprintf("Q%d", i)).str("Made up").u16(10).u8(questStatusStarted).u8(1)
			report := newMessage(reliableMagic, msgReportQuestProgress).raw(w.u8(0).u32(uint32(i) + 1).b).b
			if ok, err := g.send(c, "quest", report); err != nil {
				return false
			} else if ok {
				atomic.AddInt64(&quests, 1)
			}
			return true
		}
		form := 0x900000 + uint32(i)
		if _, err := g.send(c, "load", cellMessage(msgLoadSimulationCell, c.player, interiorCell(form), true)); err != nil {
			return false
		}
		cell := (&wireWriter{}).syncInterior(griefPlugin, form).b
		seed := newMessage(reliableMagic, msgSeedActorRoster).raw(cell).u64(0).u16(perSeed)
		for k := 0; k < perSeed; k++ {
			seed.raw(rosterEntryOf(placedReference(griefPlugin, 0xA00000+uint32(k), form), 0))
		}
		if _, err := g.send(c, "roster seed", seed.b); err != nil {
			return false
		}
		_, err := g.send(c, "unload", cellMessage(msgUnloadSimulationCell, c.player, interiorCell(form), false))
		return err == nil
	})
	return fmt.Sprintf("rosters of %d actors and quests: %s; quests accepted %d%s", perSeed, g.acks.outcomesText(),
		atomic.LoadInt64(&quests), g.clientState(c)), nil
}

// ---- One cell's records filled from one address

// fillCellRecords has every client report changes to made-up references of
// `room`, 32 at a time each, each record made large with a 250-byte plugin
// name, until the deadline or 2,000 refusals; it returns how many were
// recorded and refused.
func (g *grieferRun) fillCellRecords(clients []*griefClient, room uint32) (recorded, refused int64) {
	longPlugin := strings.Repeat("p", 246) + ".esm"
	made := func(k, i int) []byte {
		w := (&wireWriter{}).syncInterior(griefPlugin, room)
		w.u8(referenceStaticPlaced).str(longPlugin).u32(uint32(0x100000+k*0x10000+i)).syncInterior(griefPlugin, room).u8(0)
		return worldReport(w.u8(worldMutationOpenStateChanged).u8(1).b, 0)
	}
	g.eachKey(clients, 32, func(k int, c *griefClient, i int) bool {
		ok, err := g.send(c, "made-up record", made(k, i))
		if err != nil {
			return false
		}
		if ok {
			atomic.AddInt64(&recorded, 1)
		} else if atomic.AddInt64(&refused, 1) > 2000 {
			return false // the bounds hold; no need to go on
		}
		return true
	})
	return atomic.LoadInt64(&recorded), atomic.LoadInt64(&refused)
}

// griefCellRecords: 6 keys on the honest players' address stand in one
// cell and report changes to made-up references of it, each record made
// large with a 250-byte plugin name, until the server refuses them; then a
// player from another address enters the cell and reports its door, which
// must still be recorded.
func griefCellRecords(g *grieferRun) (string, error) {
	const keys, room = 6, 0x7D00
	clients, err := g.keysIn(keys, func(int) uint32 { return room })
	defer closeAll(clients)
	if err != nil {
		return "", err
	}
	recorded, refused := g.fillCellRecords(clients, room)
	stranger, err := g.strangerIn(room)
	if err != nil {
		return "", err
	}
	defer stranger.close()
	door := newMessage(reliableMagic, msgReportWorldMutation).raw(openStateMutation(griefPlugin, room, 0xD00, true)).u64(0).b
	answer, _, _, err := stranger.exchange(door)
	verdict := "FAILED: the stranger's record was refused"
	if err == nil && string(answer) == okAck {
		verdict = "held: the stranger from another address still records in the cell"
	}
	return fmt.Sprintf("%d keys on one address recorded %d made-up records in one cell, %d refused (%s); %s%s", keys,
		recorded, refused, g.acks.outcomesText(), verdict,
		g.clientState(clients[0])), nil
}
