// Load mode of the test client: many players in one exterior cell (or, with
// -load-cells, split over several far apart) send player snapshots at a
// fixed rate for a bounded time against a vyr-server it starts itself. It
// reports the server's CPU time per second of wall time, snapshots delivered
// against expected, the relay latency from the sender's send call to the
// receiver's receive call, how soon each sender's newest snapshot reaches
// its peers, the packets the server sent (counted as the clients receive
// them) and the datagrams each carried, the server's resident memory idle,
// with the players connected and at its peak, and the client's own CPU. With
// -load-floor, each run is followed by the raw floor: the same packets per
// second sent with sendmmsg over loopback, so that the server's CPU can be
// read as a multiple of it. With -load-actors, the first player's game,
// which simulates the cell, also moves that many actors at the same rate,
// and their transforms are counted and timed the same way. With -load-cells,
// a sender's peers are the players of its own cell: the expected deliveries,
// latencies and freshness count only those. Loopback only.
//
//	vyr-e2e.test -vyr-server path -load-players 16,64,128,256,384 -load-seconds 10 -load-floor path
//	vyr-e2e.test -vyr-server path -load-players 64 -load-actors 16
//	vyr-e2e.test -vyr-server path -load-players 256 -load-cells 4
package e2e

import (
	"encoding/binary"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

var (
	loadPlayers = flag.String("load-players", "", "run the load driver instead of the tests, once per comma-separated player count")
	loadSeconds = flag.Float64("load-seconds", 10, "seconds each load run sends snapshots")
	loadRateHz  = flag.Float64("load-rate-hz", 20, "snapshots per second per player")
	loadStopCPU = flag.Float64("load-stop-cpu", 0, "stop raising the player count once the server uses this % of one core (0: run every count)")
	loadActors  = flag.Int("load-actors", 0, "actors the cell's simulator (the first player) moves, each at the snapshot rate")
	loadFloor   = flag.String("load-floor", "", "the sendmmsg floor program, run after each load run at the packet rate the server reached")
	loadFloorS  = flag.Float64("load-floor-seconds", 5, "seconds each floor run sends")
	loadThreads = flag.Int("load-transport-threads", 1, "the server's [network] transport_threads (0: its default, chosen from the cores)")
	loadCells   = flag.Int("load-cells", 1, "exterior cells the run's players are split over, evenly; actors move in the first cell only")
)

// The cell's portable name, sent with every entry when actors move: an actor
// transform names its cell that way.
const loadPlugin = "Base.esm"

func (w *wireWriter) syncExterior(plugin string, c CellID) *wireWriter {
	return w.u8(2).str(plugin).u32(c.FormID).u16(uint16(c.GridX)).u16(uint16(c.GridY))
}

// loadActorDatagram is the transform of actor `actor` at send `tick`; its
// sequence carries both, the actor in the upper 16 bits.
func loadActorDatagram(authority uint64, actor, tick int) []byte {
	w := newMessage(datagramMagic, 4).u64(authority).syncExterior(loadPlugin, testCell)
	w.u8(1).str(loadPlugin).u32(uint32(0xA000+actor)).syncExterior(loadPlugin, testCell).u8(0)
	w.u32(uint32(actor)<<16 | uint32(tick))
	return w.vec3(Vec3{float32(tick), float32(actor), 0}).vec3(Vec3{}).vec3(Vec3{1, 0, 0}).u8(0).u8(1).f32(0).b
}

// loadActorSequenceOffset is where the sequence sits in every actor
// transform of a run: all of them name the same cell and plug-in.
var loadActorSequenceOffset = len(loadActorDatagram(1, 0, 0)) - 4 - 3*12 - 6

// The newest snapshot of every sender should reach its peers within this,
// at p99, even when the server is overloaded.
const freshnessBudget = 250 * time.Millisecond

// runLoad runs one load run per requested player count, in order; with
// -load-stop-cpu it stops early once the server saturates. It returns the
// process exit status.
func runLoad() int {
	if *vyrServerPath == "" {
		fmt.Fprintln(os.Stderr, "load: no -vyr-server given")
		return 2
	}
	if *loadCells < 1 || *loadCells > loadMaxCells {
		fmt.Fprintf(os.Stderr, "load: -load-cells must be from 1 to %d\n", loadMaxCells)
		return 2
	}
	e2eTransportThreads = *loadThreads
	fmt.Printf("transport threads: %s\n", threadsText(*loadThreads))
	if *loadCells > 1 {
		fmt.Printf("cells: %d\n", *loadCells)
	}
	var results []loadResult
	for _, field := range strings.Split(*loadPlayers, ",") {
		n, err := strconv.Atoi(strings.TrimSpace(field))
		if err != nil || n < 2 {
			fmt.Fprintf(os.Stderr, "load: bad player count %q\n", field)
			return 2
		}
		if n < 2**loadCells {
			fmt.Fprintf(os.Stderr, "load: %d players cannot give each of %d cells two\n", n, *loadCells)
			return 2
		}
		result, err := loadRun(n)
		if err != nil {
			fmt.Fprintf(os.Stderr, "load with %d players: %v\n", n, err)
			return 1
		}
		fmt.Println(result)
		fmt.Println("  " + result.details())
		if *loadFloor != "" && result.packetsPerSecond() > 0 {
			if result.floor, err = runFloor(result.packetsPerSecond(), result.bytesPerPacket()); err != nil {
				fmt.Fprintf(os.Stderr, "floor at %d players: %v\n", n, err)
				return 1
			}
			fmt.Printf("  %s\n", result.floor.line)
		}
		results = append(results, result)
		if *loadStopCPU > 0 && result.cpuPercent >= *loadStopCPU {
			fmt.Printf("server saturated %.0f%% of one core at %d players; stopping\n", *loadStopCPU, n)
			break
		}
	}
	printLoadTable(results)
	return 0
}

type loadResult struct {
	players            int
	cells              int
	wall               time.Duration
	cpuPercent         float64
	clientCPUPercent   float64
	sent, expected     int64
	delivered, events  int64
	p50, p99, max      time.Duration
	fresh              freshness
	traffic            trafficCount
	strays             int64 // snapshots received from another cell's players
	udpDrops           int64
	serverDrops        int64 // at the server's socket
	clientDrops        int64 // at the clients' sockets
	settle             time.Duration
	serverWaited       time.Duration // ready to run but waiting for a CPU
	actors             int
	actorsSent         int64
	actorsExpected     int64
	actorsDelivered    int64
	actorP50, actorP99 time.Duration
	rssIdleKiB, rssKiB int64
	rssPeakKiB         int64
	floor              floorResult
}

func (r loadResult) String() string {
	perPlayer := float64(r.rssKiB-r.rssIdleKiB) / float64(r.players)
	actors := ""
	if r.actors > 0 {
		actors = fmt.Sprintf(" actors=%d actor_transforms_sent=%d delivered=%d expected=%d (%.3f%%) actor_p50=%v actor_p99=%v",
			r.actors, r.actorsSent, r.actorsDelivered, r.actorsExpected,
			100*float64(r.actorsDelivered)/float64(max64(r.actorsExpected, 1)), r.actorP50, r.actorP99)
	}
	cells := ""
	if r.cells > 1 {
		cells = fmt.Sprintf(" cells=%d", r.cells)
	}
	return fmt.Sprintf("players=%d%s wall=%.1fs server_cpu=%.1f%% client_cpu=%.0f%% snapshots_sent=%d delivered=%d expected=%d (%.3f%%) "+
		"events=%d relay_p50=%v relay_p99=%v relay_max=%v rss_idle=%dKiB rss_players=%dKiB rss_peak=%dKiB per_player=%.0fKiB",
		r.players, cells, r.wall.Seconds(), r.cpuPercent, r.clientCPUPercent, r.sent, r.delivered, r.expected,
		100*float64(r.delivered)/float64(max64(r.expected, 1)), r.events, r.p50, r.p99, r.max,
		r.rssIdleKiB, r.rssKiB, r.rssPeakKiB, perPlayer) + actors
}

// clientBound says whether the client, not the server, may be what limits
// delivery and latency: it used most of the machine's cores. (Drops at the
// clients' sockets of more than 1% of what they took in say the same.)
func (r loadResult) clientBound() bool {
	return r.clientCPUPercent >= 75*float64(runtime.NumCPU())
}

func (r loadResult) packetsPerSecond() float64 {
	return float64(r.traffic.packets) / r.wall.Seconds()
}

func (r loadResult) bytesPerPacket() int {
	return int(r.traffic.bytes / max64(r.traffic.packets, 1))
}

// details is the second line of a run: traffic, freshness and the client.
func (r loadResult) details() string {
	bound := "no"
	if r.clientBound() || r.clientDrops > r.traffic.packets/100 {
		bound = "YES: the figures are the client's limit, not the server's"
	}
	// With several cells, a snapshot reaching another cell's player would
	// mean the cells were not kept apart: it is counted here, not delivered.
	strays := ""
	if r.cells > 1 {
		strays = fmt.Sprintf(" snapshots_from_other_cells=%d", r.strays)
	}
	return fmt.Sprintf("server_packets_per_s=%.0f bytes_per_packet=%d datagrams_per_packet=%.2f (%.2f over packets holding any) "+
		"newest_p50=%s newest_p99=%s newest_never=%d newest_within_%v=%s senders_newest_p99_within=%d/%d udp_receive_buffer_drops=%d (at the server's socket %d, at the clients' %d) server_waited_for_cpu=%.1f%% client_cores=%d client_bound=%s settled_after_joins=%.1fs",
		r.packetsPerSecond(), r.bytesPerPacket(), r.traffic.datagramsPerPacket(), r.traffic.datagramsPerDatagramPacket(),
		roundDuration(r.fresh.p50), roundDuration(r.fresh.p99), r.fresh.never, freshnessBudget, yesNo(r.fresh.p99 <= freshnessBudget), r.fresh.timelySenders, r.players,
		r.udpDrops, r.serverDrops, r.clientDrops, 100*r.serverWaited.Seconds()/r.wall.Seconds(), runtime.NumCPU(), bound, r.settle.Seconds()) + strays
}

func yesNo(b bool) string {
	if b {
		return "yes"
	}
	return "no"
}

// printLoadTable repeats every run as one table row, for docs/performance.md; the
// cells column shows only when the players were split over several.
func printLoadTable(results []loadResult) {
	if len(results) == 0 {
		return
	}
	cellsHead, cellsRule := "", ""
	if *loadCells > 1 {
		cellsHead, cellsRule = " cells |", "---|"
	}
	fmt.Println("| players |" + cellsHead + " transport threads | delivered | deliveries/s | server CPU (waited for a CPU) | floor CPU, paced / batched | server / floor, paced / batched | p50 | p99 | newest p99 (senders within 250 ms) | packets/s | datagrams/packet | peak RSS | client CPU |")
	fmt.Println("|---|" + cellsRule + "---|---|---|---|---|---|---|---|---|---|---|---|---|")
	for _, r := range results {
		floor, ratio := "", ""
		if r.floor.cpuPerWall > 0 && r.floor.batched > 0 {
			floor = fmt.Sprintf("%.1f%% / %.1f%%", 100*r.floor.cpuPerWall, 100*r.floor.batched)
			ratio = fmt.Sprintf("%.1fx / %.1fx", r.cpuPercent/100/r.floor.cpuPerWall, r.cpuPercent/100/r.floor.batched)
		}
		client := fmt.Sprintf("%.0f%%", r.clientCPUPercent)
		if r.clientBound() || r.clientDrops > r.traffic.packets/100 {
			client += " (client-bound)"
		}
		cells := ""
		if *loadCells > 1 {
			cells = fmt.Sprintf(" %d |", r.cells)
		}
		fmt.Printf("| %d |%s %s | %.3f%% | %.0f | %.0f%% (%.0f%%) | %s | %s | %s | %s | %s (%d/%d) | %.0f | %.2f | %.1f MiB | %s |\n",
			r.players, cells, threadsText(*loadThreads), 100*float64(r.delivered)/float64(max64(r.expected, 1)),
			float64(r.delivered)/r.wall.Seconds(), r.cpuPercent,
			100*r.serverWaited.Seconds()/r.wall.Seconds(), floor, ratio,
			roundDuration(r.p50), roundDuration(r.p99), roundDuration(r.fresh.p99), r.fresh.timelySenders, r.players, r.packetsPerSecond(),
			r.traffic.datagramsPerPacket(), float64(r.rssPeakKiB)/1024, client)
	}
}

func threadsText(threads int) string {
	if threads == 0 {
		return "default"
	}
	return strconv.Itoa(threads)
}

func roundDuration(d time.Duration) string {
	switch {
	case d == neverArrived:
		return "never"
	case d >= time.Second:
		return fmt.Sprintf("%.2f s", d.Seconds())
	case d >= 10*time.Millisecond:
		return fmt.Sprintf("%.0f ms", float64(d)/float64(time.Millisecond))
	default:
		return fmt.Sprintf("%.2f ms", float64(d)/float64(time.Millisecond))
	}
}

func max64(a, b int64) int64 {
	if a > b {
		return a
	}
	return b
}

// floorResult is one run of the sendmmsg floor program.
type floorResult struct {
	line       string
	cpuPerWall float64 // the sending thread's CPU seconds per wall second
	batched    float64 // the same from the cost of a packet in full batches
}

func runFloor(packetsPerSecond float64, bytesPerPacket int) (floorResult, error) {
	out, err := exec.Command(*loadFloor, fmt.Sprintf("%.0f", packetsPerSecond), strconv.Itoa(bytesPerPacket),
		fmt.Sprintf("%g", *loadFloorS)).Output()
	if err != nil {
		return floorResult{}, err
	}
	line := strings.TrimSpace(string(out))
	cpu, err1 := strconv.ParseFloat(logField(line, "cpu_per_wall"), 64)
	batched, err2 := strconv.ParseFloat(logField(line, "batched_cpu_per_wall"), 64)
	if err1 != nil || err2 != nil {
		return floorResult{}, fmt.Errorf("unreadable floor output %q", line)
	}
	return floorResult{line: line, cpuPerWall: cpu, batched: batched}, nil
}

// sendActors moves every actor once per interval, from the simulator's
// connection, half an interval out of step with its snapshots.
func (c *loadClient) sendActors(round *relayRound, count int, interval time.Duration, sent *int64) {
	time.Sleep(interval / 2)
	ticker := time.NewTicker(interval)
	defer ticker.Stop()
	for tick := 1; tick <= count; tick++ {
		for actor := range round.actor {
			data := loadActorDatagram(c.player, actor, tick)
			atomic.StoreInt64(&round.actor[actor][tick], int64(time.Since(round.start)))
			if err := c.conn.SendMessage(data); err != nil {
				return
			}
			atomic.AddInt64(sent, 1)
		}
		<-ticker.C
	}
}

// noteActor counts one received actor transform and its latency.
func (t *receiverTally) noteActor(round *relayRound, data []byte, now int64) {
	if len(data) < loadActorSequenceOffset+4 {
		return
	}
	sequence := binary.LittleEndian.Uint32(data[loadActorSequenceOffset:])
	actor, tick := int(sequence>>16), int(sequence&0xFFFF)
	if actor >= len(round.actor) || tick >= len(round.actor[actor]) {
		return
	}
	if at := atomic.LoadInt64(&round.actor[actor][tick]); at != 0 {
		t.actorLatency.add(time.Duration(now - at))
		t.actorsDelivered++
	}
}

// loadCellStarts splits n players as evenly as possible over the given
// number of cells, in runs of consecutive indexes: cell k holds players
// starts[k] to starts[k+1]-1, and the first n % cells cells one more.
func loadCellStarts(n, cells int) []int {
	starts := make([]int, cells+1)
	for k := 0; k < cells; k++ {
		size := n / cells
		if k < n%cells {
			size++
		}
		starts[k+1] = starts[k] + size
	}
	return starts
}

// joinLoadClients dials and joins n players, a few at a time, split over
// the given number of cells; each cell's first player joins alone, before
// the rest, so that it enters its cell first and its game simulates it.
func joinLoadClients(addr string, n, cells int) ([]*loadClient, error) {
	const parallel = 8
	clients := make([]*loadClient, n)
	starts := loadCellStarts(n, cells)
	cellOf := make([]int, n)
	for k := 0; k < cells; k++ {
		for i := starts[k]; i < starts[k+1]; i++ {
			cellOf[i] = k
		}
	}
	joinOne := func(i int) error {
		c, err := dialLoadClient(addr, i, clientOptions{})
		if err != nil {
			return fmt.Errorf("player %d: %w", i, err)
		}
		c.cell = cellOf[i]
		clients[i] = c
		if err := c.join(); err != nil {
			return fmt.Errorf("player %d: %w", i, err)
		}
		return nil
	}
	var rest []int
	for k := 0; k < cells; k++ {
		if err := joinOne(starts[k]); err != nil {
			return clients, err
		}
		for i := starts[k] + 1; i < starts[k+1]; i++ {
			rest = append(rest, i)
		}
	}
	next := int64(-1)
	errs := make(chan error, parallel)
	for w := 0; w < parallel; w++ {
		go func() {
			for {
				j := int(atomic.AddInt64(&next, 1))
				if j >= len(rest) {
					errs <- nil
					return
				}
				if err := joinOne(rest[j]); err != nil {
					errs <- err
					return
				}
			}
		}()
	}
	var first error
	for w := 0; w < parallel; w++ {
		if err := <-errs; err != nil && first == nil {
			first = err
		}
	}
	return clients, first
}

// waitQuiet waits, up to a minute, until the server uses under a fifth of a
// core over half a second, and returns how long that took.
func waitQuiet(server *loadServer) (time.Duration, error) {
	start := time.Now()
	for time.Since(start) < time.Minute {
		before, err := cpuTicks(server.cmd.Process.Pid)
		if err != nil {
			return 0, err
		}
		time.Sleep(500 * time.Millisecond)
		after, err := cpuTicks(server.cmd.Process.Pid)
		if err != nil {
			return 0, err
		}
		if after-before < clockTicksPerSecond/10 {
			break
		}
	}
	return time.Since(start), nil
}

func loadRun(n int) (loadResult, error) {
	result := loadResult{players: n, cells: *loadCells}
	server, err := startLoadServer()
	if err != nil {
		return result, err
	}
	defer server.stop()
	time.Sleep(500 * time.Millisecond)
	if result.rssIdleKiB, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}

	clients, err := joinLoadClients(server.addr, n, result.cells)
	for _, c := range clients {
		if c != nil {
			defer c.conn.CloseWithError(0, "")
		}
	}
	if err != nil {
		return result, err
	}
	// Let the join and cell events settle before measuring: with hundreds
	// of players the server is still sending them well after the last join.
	time.Sleep(time.Second)
	if result.settle, err = waitQuiet(server); err != nil {
		return result, err
	}
	if result.rssKiB, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}

	interval := time.Duration(float64(time.Second) / *loadRateHz)
	count := int(*loadSeconds * *loadRateHz)
	round := newRelayRound(clients, count, *loadActors)
	result.actors = *loadActors
	var current atomic.Pointer[relayRound]
	var receivers sync.WaitGroup
	for _, c := range clients {
		receivers.Add(1)
		go func(c *loadClient) { defer receivers.Done(); c.receive(&current) }(c)
	}

	cpuBefore, err := cpuTicks(server.cmd.Process.Pid)
	if err != nil {
		return result, err
	}
	// The client's own CPU shows whether it, rather than the server, is
	// what limits delivery and latency.
	clientBefore, err := cpuTicks(os.Getpid())
	if err != nil {
		return result, err
	}
	waitedBefore := runDelay(server.cmd.Process.Pid)
	trafficBefore := countTraffic(clients)
	dropsBefore := udpReceiveDrops()
	serverDropsBefore, clientDropsBefore := socketDrops(server.cmd.Process.Pid), socketDrops(os.Getpid())
	round.start = time.Now()
	current.Store(round)
	// What each cell's players sent: a snapshot is expected at every other
	// player of the sender's cell.
	cellSent := make([]int64, result.cells)
	var senderGroup sync.WaitGroup
	for _, c := range clients {
		senderGroup.Add(1)
		go func(c *loadClient) { defer senderGroup.Done(); c.send(round, count, interval, &cellSent[c.cell]) }(c)
	}
	if result.actors > 0 {
		// The first player entered the first cell first, so its game
		// simulates it; the actors move there.
		senderGroup.Add(1)
		go func() {
			defer senderGroup.Done()
			clients[0].sendActors(round, count, interval, &result.actorsSent)
		}()
	}
	senderGroup.Wait()
	// Grace for the last relays in flight: longer than the freshness budget,
	// so a snapshot sent last is judged like every other.
	time.Sleep(freshnessBudget + 50*time.Millisecond)
	result.wall = time.Since(round.start)
	cpuAfter, err := cpuTicks(server.cmd.Process.Pid)
	if err != nil {
		return result, err
	}
	clientAfter, err := cpuTicks(os.Getpid())
	if err != nil {
		return result, err
	}
	result.serverWaited = runDelay(server.cmd.Process.Pid) - waitedBefore
	result.traffic = countTraffic(clients).minus(trafficBefore)
	result.udpDrops = udpReceiveDrops() - dropsBefore
	result.serverDrops = socketDrops(server.cmd.Process.Pid) - serverDropsBefore
	result.clientDrops = socketDrops(os.Getpid()) - clientDropsBefore
	result.cpuPercent = 100 * float64(cpuAfter-cpuBefore) / clockTicksPerSecond / result.wall.Seconds()
	result.clientCPUPercent = 100 * float64(clientAfter-clientBefore) / clockTicksPerSecond / result.wall.Seconds()
	if result.rssPeakKiB, err = server.memoryKiB("VmHWM"); err != nil {
		return result, err
	}
	current.Store(nil)
	for _, c := range clients {
		_ = c.conn.CloseWithError(0, "")
	}
	receivers.Wait()

	summary := round.summarize()
	result.delivered, result.p50, result.p99, result.max = summary.delivered, summary.p50, summary.p99, summary.max
	result.strays = summary.strays
	result.fresh = summary.fresh
	for _, c := range clients {
		result.events += atomic.LoadInt64(&c.events)
	}
	result.actorsDelivered, result.actorP50, result.actorP99 = summary.actorsDelivered, summary.actorP50, summary.actorP99
	// Neither the simulator nor other cells' players are sent the actors.
	result.actorsExpected = result.actorsSent * int64(round.cellSize[0]-1)
	for cell, sent := range cellSent {
		result.sent += sent
		result.expected += sent * int64(round.cellSize[cell]-1)
	}
	return result, nil
}
