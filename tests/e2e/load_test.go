// Load mode of the test client: many players in one exterior cell send
// player snapshots at a fixed rate for a bounded time against a vyr-server
// it starts itself. It reports the server's CPU time per second of wall
// time, snapshots delivered against expected, the relay latency from the
// sender's send call to the receiver's receive call, and the server's
// resident memory idle and with the players connected. With -load-actors,
// the first player's game, which simulates the cell, also moves that many
// actors at the same rate, and their transforms are counted and timed the
// same way. Loopback only.
//
//	vyr-e2e.test -vyr-server path -load-players 64,128 -load-seconds 10
//	vyr-e2e.test -vyr-server path -load-players 64 -load-actors 16
package e2e

import (
	"bufio"
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	loadPlayers = flag.String("load-players", "", "run the load driver instead of the tests, once per comma-separated player count")
	loadSeconds = flag.Float64("load-seconds", 10, "seconds each load run sends snapshots")
	loadRateHz  = flag.Float64("load-rate-hz", 20, "snapshots per second per player")
	loadStopCPU = flag.Float64("load-stop-cpu", 100, "stop raising the player count once the server uses this % of one core")
	loadActors  = flag.Int("load-actors", 0, "actors the cell's simulator (the first player) moves, each at the snapshot rate")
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

// The clock tick of /proc/<pid>/stat times; USER_HZ is 100 on Linux.
const clockTicksPerSecond = 100

// runLoad runs one load run per requested player count, in order, and stops
// early once the server saturates. It returns the process exit status.
func runLoad() int {
	if *vyrServerPath == "" {
		fmt.Fprintln(os.Stderr, "load: no -vyr-server given")
		return 2
	}
	for _, field := range strings.Split(*loadPlayers, ",") {
		n, err := strconv.Atoi(strings.TrimSpace(field))
		if err != nil || n < 2 {
			fmt.Fprintf(os.Stderr, "load: bad player count %q\n", field)
			return 2
		}
		result, err := loadRun(n)
		if err != nil {
			fmt.Fprintf(os.Stderr, "load with %d players: %v\n", n, err)
			return 1
		}
		fmt.Println(result)
		if result.cpuPercent >= *loadStopCPU {
			fmt.Printf("server saturated %.0f%% of one core at %d players; stopping\n", *loadStopCPU, n)
			break
		}
	}
	return 0
}

type loadResult struct {
	players            int
	wall               time.Duration
	cpuPercent         float64
	clientCPUPercent   float64
	sent, expected     int64
	delivered, events  int64
	p50, p99, max      time.Duration
	actors             int
	actorsSent         int64
	actorsExpected     int64
	actorsDelivered    int64
	actorP50, actorP99 time.Duration
	rssIdleKiB, rssKiB int64
	rssPeakKiB         int64
}

func (r loadResult) String() string {
	perPlayer := float64(r.rssKiB-r.rssIdleKiB) / float64(r.players)
	actors := ""
	if r.actors > 0 {
		actors = fmt.Sprintf(" actors=%d actor_transforms_sent=%d delivered=%d expected=%d (%.3f%%) actor_p50=%v actor_p99=%v",
			r.actors, r.actorsSent, r.actorsDelivered, r.actorsExpected,
			100*float64(r.actorsDelivered)/float64(max64(r.actorsExpected, 1)), r.actorP50, r.actorP99)
	}
	return fmt.Sprintf("players=%d wall=%.1fs server_cpu=%.1f%% client_cpu=%.0f%% snapshots_sent=%d delivered=%d expected=%d (%.3f%%) "+
		"events=%d relay_p50=%v relay_p99=%v relay_max=%v rss_idle=%dKiB rss_players=%dKiB rss_peak=%dKiB per_player=%.0fKiB",
		r.players, r.wall.Seconds(), r.cpuPercent, r.clientCPUPercent, r.sent, r.delivered, r.expected,
		100*float64(r.delivered)/float64(max64(r.expected, 1)), r.events, r.p50, r.p99, r.max,
		r.rssIdleKiB, r.rssKiB, r.rssPeakKiB, perPlayer) + actors
}

func max64(a, b int64) int64 {
	if a > b {
		return a
	}
	return b
}

// loadServer is a vyr-server process started for one run.
type loadServer struct {
	cmd  *exec.Cmd
	addr string
	dir  string
}

func startLoadServer() (*loadServer, error) {
	dir, err := os.MkdirTemp("", "vyr-load-")
	if err != nil {
		return nil, err
	}
	if err := os.WriteFile(filepath.Join(dir, "vyr-server.toml"), []byte(gameConfig(0)), 0o644); err != nil {
		return nil, err
	}
	cmd := exec.Command(*vyrServerPath, "127.0.0.1:0")
	cmd.Dir = dir
	cmd.Env = append(filteredEnv("VYR_CONFIG", "VYR_REGISTRY_TOKEN_FILE", "VYR_LOG"), "NO_COLOR=1")
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		return nil, err
	}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	s := &loadServer{cmd: cmd, dir: dir}
	addr := make(chan string, 1)
	go func() {
		scanner := bufio.NewScanner(stdout)
		scanner.Buffer(make([]byte, 64*1024), 1024*1024)
		for scanner.Scan() {
			if line := scanner.Text(); logMessage(line) == "vyr server listening" {
				select {
				case addr <- logField(line, "addr"):
				default:
				}
			}
		}
	}()
	select {
	case a := <-addr:
		s.addr = a
		return s, nil
	case <-time.After(10 * time.Second):
		s.stop()
		return nil, fmt.Errorf("server did not start listening")
	}
}

func (s *loadServer) stop() {
	_ = s.cmd.Process.Kill()
	_ = s.cmd.Wait()
	_ = os.RemoveAll(s.dir)
}

// cpuTicks is the user and system time of a process in clock ticks.
func cpuTicks(pid int) (int64, error) {
	stat, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return 0, err
	}
	// The command name may hold spaces; the fields after it are fixed.
	fields := strings.Fields(string(stat[strings.LastIndexByte(string(stat), ')')+1:]))
	// utime and stime are fields 14 and 15 of the whole line, 12 and 13
	// counted from the state field.
	utime, err1 := strconv.ParseInt(fields[11], 10, 64)
	stime, err2 := strconv.ParseInt(fields[12], 10, 64)
	if err1 != nil || err2 != nil {
		return 0, fmt.Errorf("unreadable stat %q", stat)
	}
	return utime + stime, nil
}

// memoryKiB returns the named fields of /proc/<pid>/status, in KiB.
func (s *loadServer) memoryKiB(name string) (int64, error) {
	status, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", s.cmd.Process.Pid))
	if err != nil {
		return 0, err
	}
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, name+":") {
			fields := strings.Fields(line)
			return strconv.ParseInt(fields[1], 10, 64)
		}
	}
	return 0, fmt.Errorf("no %s in status", name)
}

// loadClient is one player of a run.
type loadClient struct {
	index     int
	conn      quic.Connection
	player    uint64
	delivered int64
	events    int64
	latencies []time.Duration
	joined    chan uint64

	actorsDelivered int64
	actorLatencies  []time.Duration
}

func dialLoadClient(addr string, index int) (*loadClient, error) {
	conn, err := Dial(addr, ClientConfig(), gameALPN)
	if err != nil {
		return nil, err
	}
	c := &loadClient{index: index, conn: conn, joined: make(chan uint64, 1)}
	go c.acceptEvents()
	return c, nil
}

// acceptEvents reads every server event and notes the player id the server
// accepted.
func (c *loadClient) acceptEvents() {
	for {
		stream, err := c.conn.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			body, err := io.ReadAll(stream)
			if err != nil {
				return
			}
			atomic.AddInt64(&c.events, 1)
			if ev, err := decodeEvent(body); err == nil && ev.Kind == evIdentityAccepted {
				select {
				case c.joined <- ev.Player():
				default:
				}
			}
		}()
	}
}

func (c *loadClient) join() error {
	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return err
	}
	answer, err := Exchange(c.conn, requestMessage(1, requestIdentityChallenge))
	if err != nil {
		return err
	}
	resp, err := decodeResponse(answer)
	if err != nil || resp.Kind != responseIdentityChallenge {
		return fmt.Errorf("challenge answered % x (%v)", answer, err)
	}
	if answer, err = Exchange(c.conn, connectLocalMessage(key, resp.Payload, fmt.Sprintf("load%d", c.index))); err != nil || string(answer) != okAck {
		return fmt.Errorf("proof answered %q (%v)", answer, err)
	}
	select {
	case c.player = <-c.joined:
	case <-time.After(10 * time.Second):
		return fmt.Errorf("no identity accepted event")
	}
	enter := enterCellMessage(c.player, testCell)
	if *loadActors > 0 {
		enter = newMessage(reliableMagic, msgEnterCell).u64(c.player).cell(testCell).u8(1).syncExterior(loadPlugin, testCell).b
	}
	if answer, err = Exchange(c.conn, enter); err != nil || string(answer) != okAck {
		return fmt.Errorf("enter cell answered %q (%v)", answer, err)
	}
	return nil
}

// sendTimes holds, per sender and movement sequence, when the snapshot was
// handed to the sender's connection, in nanoseconds since the run began.
type sendTimes struct {
	start time.Time
	at    [][]int64
	actor [][]int64 // the same per actor and send
}

// sendActors moves every actor once per interval, from the simulator's
// connection, half an interval out of step with its snapshots.
func (c *loadClient) sendActors(times *sendTimes, count int, interval time.Duration, sent *int64) {
	time.Sleep(interval / 2)
	ticker := time.NewTicker(interval)
	defer ticker.Stop()
	for tick := 1; tick <= count; tick++ {
		for actor := range times.actor {
			data := loadActorDatagram(c.player, actor, tick)
			atomic.StoreInt64(&times.actor[actor][tick], int64(time.Since(times.start)))
			if err := c.conn.SendMessage(data); err != nil {
				return
			}
			atomic.AddInt64(sent, 1)
		}
		<-ticker.C
	}
}

// noteActor counts one received actor transform and its latency.
func (c *loadClient) noteActor(times *sendTimes, data []byte, now int64) {
	if len(data) < loadActorSequenceOffset+4 {
		return
	}
	sequence := binary.LittleEndian.Uint32(data[loadActorSequenceOffset:])
	actor, tick := int(sequence>>16), int(sequence&0xFFFF)
	if actor >= len(times.actor) || tick >= len(times.actor[actor]) {
		return
	}
	if at := atomic.LoadInt64(&times.actor[actor][tick]); at != 0 {
		c.actorLatencies = append(c.actorLatencies, time.Duration(now-at))
		atomic.AddInt64(&c.actorsDelivered, 1)
	}
}

func (c *loadClient) send(times *sendTimes, count int, interval time.Duration, sent *int64) {
	// Spread the senders over the interval so the server sees a steady flow.
	time.Sleep(time.Duration(c.index) * interval / time.Duration(len(times.at)))
	ticker := time.NewTicker(interval)
	defer ticker.Stop()
	for seq := 1; seq <= count; seq++ {
		s := snapshotOf(c.player, uint32(seq), float32(c.index)*50)
		data := encodeSnapshot(s)
		atomic.StoreInt64(&times.at[c.index][seq], int64(time.Since(times.start)))
		if err := c.conn.SendMessage(data); err != nil {
			return
		}
		atomic.AddInt64(sent, 1)
		<-ticker.C
	}
}

func (c *loadClient) receive(times *sendTimes, senders map[uint64]int, done <-chan struct{}) {
	for {
		data, err := c.conn.ReceiveMessage()
		if err != nil {
			return
		}
		now := int64(time.Since(times.start))
		if len(data) > 6 && data[6] == 4 {
			c.noteActor(times, data, now)
			continue
		}
		s, err := decodeSnapshot(data)
		if err != nil {
			continue
		}
		sender, ok := senders[s.PlayerID]
		if !ok || int(s.MovementSequence) >= len(times.at[sender]) {
			continue
		}
		if at := atomic.LoadInt64(&times.at[sender][s.MovementSequence]); at != 0 {
			c.latencies = append(c.latencies, time.Duration(now-at))
			atomic.AddInt64(&c.delivered, 1)
		}
		select {
		case <-done:
			return
		default:
		}
	}
}

func loadRun(n int) (loadResult, error) {
	result := loadResult{players: n}
	server, err := startLoadServer()
	if err != nil {
		return result, err
	}
	defer server.stop()
	time.Sleep(500 * time.Millisecond)
	if result.rssIdleKiB, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}

	clients := make([]*loadClient, n)
	for i := range clients {
		if clients[i], err = dialLoadClient(server.addr, i); err != nil {
			return result, fmt.Errorf("player %d: %w", i, err)
		}
		defer clients[i].conn.CloseWithError(0, "")
		if err := clients[i].join(); err != nil {
			return result, fmt.Errorf("player %d: %w", i, err)
		}
	}
	// Let the join and cell events settle before measuring.
	time.Sleep(time.Second)
	if result.rssKiB, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}

	interval := time.Duration(float64(time.Second) / *loadRateHz)
	count := int(*loadSeconds * *loadRateHz)
	times := &sendTimes{at: make([][]int64, n), actor: make([][]int64, *loadActors)}
	for i := range times.actor {
		times.actor[i] = make([]int64, count+1)
	}
	result.actors = *loadActors
	senders := map[uint64]int{}
	for i, c := range clients {
		times.at[i] = make([]int64, count+1)
		senders[c.player] = i
	}
	done := make(chan struct{})
	var receivers sync.WaitGroup
	for _, c := range clients {
		receivers.Add(1)
		go func(c *loadClient) { defer receivers.Done(); c.receive(times, senders, done) }(c)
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
	times.start = time.Now()
	var senderGroup sync.WaitGroup
	for _, c := range clients {
		senderGroup.Add(1)
		go func(c *loadClient) { defer senderGroup.Done(); c.send(times, count, interval, &result.sent) }(c)
	}
	if result.actors > 0 {
		// The first player entered the cell first, so its game simulates it.
		senderGroup.Add(1)
		go func() {
			defer senderGroup.Done()
			clients[0].sendActors(times, count, interval, &result.actorsSent)
		}()
	}
	senderGroup.Wait()
	// Grace for the last relays in flight.
	time.Sleep(200 * time.Millisecond)
	result.wall = time.Since(times.start)
	cpuAfter, err := cpuTicks(server.cmd.Process.Pid)
	if err != nil {
		return result, err
	}
	clientAfter, err := cpuTicks(os.Getpid())
	if err != nil {
		return result, err
	}
	result.cpuPercent = 100 * float64(cpuAfter-cpuBefore) / clockTicksPerSecond / result.wall.Seconds()
	result.clientCPUPercent = 100 * float64(clientAfter-clientBefore) / clockTicksPerSecond / result.wall.Seconds()
	if result.rssPeakKiB, err = server.memoryKiB("VmHWM"); err != nil {
		return result, err
	}
	close(done)
	for _, c := range clients {
		_ = c.conn.CloseWithError(0, "")
	}
	receivers.Wait()

	var all, actorAll []time.Duration
	for _, c := range clients {
		result.delivered += atomic.LoadInt64(&c.delivered)
		result.events += atomic.LoadInt64(&c.events)
		all = append(all, c.latencies...)
		result.actorsDelivered += atomic.LoadInt64(&c.actorsDelivered)
		actorAll = append(actorAll, c.actorLatencies...)
	}
	// The simulator is not sent its own actors.
	result.actorsExpected = result.actorsSent * int64(n-1)
	if len(actorAll) > 0 {
		sort.Slice(actorAll, func(i, j int) bool { return actorAll[i] < actorAll[j] })
		result.actorP50, result.actorP99 = actorAll[len(actorAll)/2], actorAll[len(actorAll)*99/100]
	}
	result.expected = result.sent * int64(n-1)
	if len(all) > 0 {
		sort.Slice(all, func(i, j int) bool { return all[i] < all[j] })
		result.p50, result.p99, result.max = all[len(all)/2], all[len(all)*99/100], all[len(all)-1]
	}
	return result, nil
}
