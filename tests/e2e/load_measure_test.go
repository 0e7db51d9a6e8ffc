// What the load and hostile-client modes share: the server process they
// start and watch, the honest players (join, snapshots at a fixed rate, and
// the measurement of what reaches them), a latency histogram, and a per
// connection tracer that counts the packets the server sent.
package e2e

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"fmt"
	"io"
	"math/bits"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

// The clock tick of /proc/<pid>/stat times; USER_HZ is 100 on Linux.
const clockTicksPerSecond = 100

// loadServer is a vyr-server process started for one run, in its own
// directory, with the default log filter. It counts its standard output
// lines, and those at WARN; its log file is logs/vyr-server.log in that
// directory.
type loadServer struct {
	cmd       *exec.Cmd
	addr      string
	dir       string
	lines     int64
	warnLines int64
	mu        sync.Mutex
	left      map[uint64]time.Time // when the server logged each player's disconnect
}

func startLoadServer() (*loadServer, error) {
	return startLoadServerWith("")
}

// startLoadServerWith starts the server with `extra` appended to its
// configuration file.
func startLoadServerWith(extra string) (*loadServer, error) {
	return startLoadServerPrepared(extra, nil)
}

// startLoadServerPrepared is startLoadServerWith whose `prepare`, when
// given, first writes what the server reads at start into its folder.
func startLoadServerPrepared(extra string, prepare func(dir string) error) (*loadServer, error) {
	dir, err := os.MkdirTemp("", "vyr-load-")
	if err != nil {
		return nil, err
	}
	if err := os.WriteFile(filepath.Join(dir, "vyr-server.toml"), []byte(gameConfig(0)+extra), 0o644); err != nil {
		return nil, err
	}
	if prepare != nil {
		if err := prepare(dir); err != nil {
			_ = os.RemoveAll(dir)
			return nil, err
		}
	}
	return launchLoadServer(dir)
}

// restart ends the server as a crash would and starts it again on the same
// folder, on a new port: it keeps only what it had saved.
func (s *loadServer) restart() error {
	s.kill()
	return s.relaunch()
}

// kill ends the server as a crash would and waits for it to be gone.
func (s *loadServer) kill() {
	_ = s.cmd.Process.Kill()
	_ = s.cmd.Wait()
}

// relaunch starts the killed server again on its folder, on a new port.
func (s *loadServer) relaunch() error {
	again, err := launchLoadServer(s.dir)
	if err != nil {
		return err
	}
	s.cmd, s.addr = again.cmd, again.addr
	return nil
}

func launchLoadServer(dir string) (*loadServer, error) {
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
	s := &loadServer{cmd: cmd, dir: dir, left: map[uint64]time.Time{}}
	addr := make(chan string, 1)
	go func() {
		scanner := bufio.NewScanner(stdout)
		scanner.Buffer(make([]byte, 64*1024), 1024*1024)
		for scanner.Scan() {
			atomic.AddInt64(&s.lines, 1)
			line := scanner.Text()
			if strings.Contains(line, " WARN ") {
				atomic.AddInt64(&s.warnLines, 1)
			}
			switch logMessage(line) {
			case "vyr server listening":
				select {
				case addr <- logField(line, "addr"):
				default:
				}
			case "player disconnected":
				if player, err := strconv.ParseUint(logField(line, "player_id"), 10, 64); err == nil {
					s.mu.Lock()
					s.left[player] = time.Now()
					s.mu.Unlock()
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
	s.kill()
	_ = os.RemoveAll(s.dir)
}

// leftAt is when the server logged the player's disconnect, if it did.
func (s *loadServer) leftAt(player uint64) (time.Time, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	at, ok := s.left[player]
	return at, ok
}

// stdoutLines is the number of lines the server has written to standard
// output so far.
func (s *loadServer) stdoutLines() int64 {
	return atomic.LoadInt64(&s.lines)
}

// stdoutWarnLines is how many of those lines are at WARN.
func (s *loadServer) stdoutWarnLines() int64 {
	return atomic.LoadInt64(&s.warnLines)
}

// logFileLines counts the lines of every file in the server's log folder,
// rotated ones included.
func (s *loadServer) logFileLines() int64 {
	entries, err := os.ReadDir(filepath.Join(s.dir, "logs"))
	if err != nil {
		return 0
	}
	var lines int64
	for _, e := range entries {
		data, err := os.ReadFile(filepath.Join(s.dir, "logs", e.Name()))
		if err == nil {
			lines += int64(bytes.Count(data, []byte{'\n'}))
		}
	}
	return lines
}

// logFileBytes is the size of every file in the server's log folder,
// rotated ones included.
func (s *loadServer) logFileBytes() int64 {
	entries, err := os.ReadDir(filepath.Join(s.dir, "logs"))
	if err != nil {
		return 0
	}
	var total int64
	for _, e := range entries {
		if info, err := e.Info(); err == nil {
			total += info.Size()
		}
	}
	return total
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

// runDelay is the time the threads of a process have so far spent ready to
// run but waiting for a CPU (the second field of each thread's schedstat):
// on a busy machine, what the server lost to other work.
func runDelay(pid int) time.Duration {
	tasks, err := os.ReadDir(fmt.Sprintf("/proc/%d/task", pid))
	if err != nil {
		return 0
	}
	var waited int64
	for _, task := range tasks {
		stat, err := os.ReadFile(fmt.Sprintf("/proc/%d/task/%s/schedstat", pid, task.Name()))
		if err != nil {
			continue
		}
		if fields := strings.Fields(string(stat)); len(fields) >= 2 {
			n, _ := strconv.ParseInt(fields[1], 10, 64)
			waited += n
		}
	}
	return time.Duration(waited)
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

// udpReceiveDrops is the machine's count of UDP datagrams dropped because a
// socket's receive buffer was full (RcvbufErrors of /proc/net/snmp): on
// loopback, datagrams a busy reader, client or server, did not take in time.
func udpReceiveDrops() int64 {
	snmp, err := os.ReadFile("/proc/net/snmp")
	if err != nil {
		return 0
	}
	var names []string
	for _, line := range strings.Split(string(snmp), "\n") {
		fields := strings.Fields(line)
		if len(fields) == 0 || fields[0] != "Udp:" {
			continue
		}
		if names == nil {
			names = fields
			continue
		}
		for i, name := range names {
			if name == "RcvbufErrors" && i < len(fields) {
				n, _ := strconv.ParseInt(fields[i], 10, 64)
				return n
			}
		}
	}
	return 0
}

// socketDrops sums, over the UDP sockets process pid holds, the datagrams
// the kernel dropped because the socket's receive buffer was full: it tells
// whether the server or the client could not keep up with reading.
func socketDrops(pid int) int64 {
	fds, err := os.ReadDir(fmt.Sprintf("/proc/%d/fd", pid))
	if err != nil {
		return 0
	}
	inodes := map[string]bool{}
	for _, fd := range fds {
		link, err := os.Readlink(fmt.Sprintf("/proc/%d/fd/%s", pid, fd.Name()))
		if err == nil && strings.HasPrefix(link, "socket:[") {
			inodes[strings.TrimSuffix(strings.TrimPrefix(link, "socket:["), "]")] = true
		}
	}
	table, err := os.ReadFile("/proc/net/udp")
	if err != nil {
		return 0
	}
	var drops int64
	for _, line := range strings.Split(string(table), "\n")[1:] {
		// sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
		fields := strings.Fields(line)
		if len(fields) < 13 || !inodes[fields[9]] {
			continue
		}
		n, _ := strconv.ParseInt(fields[12], 10, 64)
		drops += n
	}
	return drops
}

// latencyHistogram counts durations in microseconds: exactly below 64 µs,
// then 32 buckets per doubling (about 3% wide), up to hours.
type latencyHistogram struct {
	counts [64 + 32*40]int64
	n      int64
	max    time.Duration
}

func latencyBucket(d time.Duration) int {
	us := uint64(d / time.Microsecond)
	if d < 0 {
		us = 0
	}
	if us < 64 {
		return int(us)
	}
	shift := bits.Len64(us) - 6 // us>>shift is in [32, 64)
	b := 64 + (shift-1)*32 + int(us>>shift) - 32
	if b >= len(latencyHistogram{}.counts) {
		b = len(latencyHistogram{}.counts) - 1
	}
	return b
}

// bucketFloor is the smallest duration of a bucket.
func bucketFloor(b int) time.Duration {
	if b < 64 {
		return time.Duration(b) * time.Microsecond
	}
	shift := (b-64)/32 + 1
	return time.Duration(uint64(32+(b-64)%32)<<shift) * time.Microsecond
}

func (h *latencyHistogram) add(d time.Duration) {
	h.counts[latencyBucket(d)]++
	h.n++
	if d > h.max {
		h.max = d
	}
}

func (h *latencyHistogram) merge(o *latencyHistogram) {
	for i, c := range o.counts {
		h.counts[i] += c
	}
	h.n += o.n
	if o.max > h.max {
		h.max = o.max
	}
}

// quantile is the duration at rank q*n of the sorted samples, where `extra`
// samples larger than any are counted too (snapshots that never arrived).
func (h *latencyHistogram) quantile(q float64, extra int64) time.Duration {
	total := h.n + extra
	if total == 0 {
		return 0
	}
	rank := int64(float64(total) * q)
	var seen int64
	for b, c := range h.counts {
		seen += c
		if seen > rank {
			return bucketFloor(b)
		}
	}
	return neverArrived
}

// neverArrived stands for the latency of a snapshot that did not arrive.
const neverArrived = time.Duration(1<<63 - 1)

// trafficCount is what the server sent to the clients, as they received it:
// 1-RTT packets, their bytes, those holding a DATAGRAM frame, and the frames.
type trafficCount struct {
	packets, bytes, datagramPackets, datagrams int64
}

func (t trafficCount) minus(o trafficCount) trafficCount {
	return trafficCount{t.packets - o.packets, t.bytes - o.bytes, t.datagramPackets - o.datagramPackets, t.datagrams - o.datagrams}
}

func (t trafficCount) datagramsPerPacket() float64 {
	return float64(t.datagrams) / float64(max64(t.packets, 1))
}

func (t trafficCount) datagramsPerDatagramPacket() float64 {
	return float64(t.datagrams) / float64(max64(t.datagramPackets, 1))
}

// trafficTracer counts the short-header packets one connection received.
type trafficTracer struct {
	logging.NullTracer
	conn *trafficConnTracer
}

func (t trafficTracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return t.conn
}

type trafficConnTracer struct {
	logging.NullConnectionTracer
	packets, bytes, datagramPackets, datagrams int64
}

func (t *trafficConnTracer) ReceivedPacket(hdr *logging.ExtendedHeader, size logging.ByteCount, frames []logging.Frame) {
	if hdr.IsLongHeader {
		return
	}
	atomic.AddInt64(&t.packets, 1)
	atomic.AddInt64(&t.bytes, int64(size))
	var datagrams int64
	for _, f := range frames {
		if _, ok := f.(*logging.DatagramFrame); ok {
			datagrams++
		}
	}
	if datagrams > 0 {
		atomic.AddInt64(&t.datagramPackets, 1)
		atomic.AddInt64(&t.datagrams, datagrams)
	}
}

func (t *trafficConnTracer) count() trafficCount {
	return trafficCount{atomic.LoadInt64(&t.packets), atomic.LoadInt64(&t.bytes),
		atomic.LoadInt64(&t.datagramPackets), atomic.LoadInt64(&t.datagrams)}
}

func countTraffic(clients []*loadClient) trafficCount {
	var sum trafficCount
	for _, c := range clients {
		t := c.traffic.count()
		sum.packets += t.packets
		sum.bytes += t.bytes
		sum.datagramPackets += t.datagramPackets
		sum.datagrams += t.datagrams
	}
	return sum
}

// A run's cells lie along the grid's x axis, loadCellSpacing cells apart.
// Two exterior players see each other within 3 cells in both grid axes
// until both have sent a position, then within the exterior radius (250 m
// by default: 17,500 units at 70 units a metre). 10 cells are 40,960 units
// (4,096 a cell), beyond both; a player's snapshots stand that far along x
// per cell, and a later cell's players also have higher indexes, so players
// of different cells are always at least 40,960 units apart.
const (
	loadCellSpacing = 10
	loadCellUnits   = 4096
	// GridX stays an i16: 2 + 999 * 10 is far below 32,767.
	loadMaxCells = 1000
)

// loadCell is the run's k-th cell; the first is testCell.
func loadCell(k int) CellID {
	c := testCell
	c.GridX += int16(k * loadCellSpacing)
	return c
}

// loadClient is one player of a run.
type loadClient struct {
	index   int
	cell    int // which of the run's cells it plays in (loadCell)
	conn    quic.Connection
	player  uint64
	events  int64
	joined  chan uint64
	traffic *trafficConnTracer
	// Once set, the player's game stops reading server events: the next
	// event stream is accepted and left unread, and none after it.
	muted int32
}

// clientOptions vary a player for the hostile scenarios.
type clientOptions struct {
	conn net.PacketConn // dial over this socket instead of a fresh one
}

func dialLoadClient(addr string, index int, opts clientOptions) (*loadClient, error) {
	traffic := &trafficConnTracer{}
	config := ClientConfig()
	config.Tracer = trafficTracer{conn: traffic}
	var conn quic.Connection
	var err error
	if opts.conn != nil {
		conn, err = dialOver(opts.conn, addr, config)
	} else {
		conn, err = Dial(addr, config, gameALPN)
	}
	if err != nil {
		return nil, err
	}
	c := &loadClient{index: index, conn: conn, joined: make(chan uint64, 1), traffic: traffic}
	go c.acceptEvents()
	return c, nil
}

// dialOver connects to the game road over the given socket.
func dialOver(pconn net.PacketConn, addr string, config *quic.Config) (quic.Connection, error) {
	remote, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{gameALPN}, ServerName: "localhost"}
	return quic.DialContext(ctx, pconn, remote, "localhost", tlsConf, config)
}

// acceptEvents reads every server event and notes the player id the server
// accepted.
func (c *loadClient) acceptEvents() {
	for {
		stream, err := c.conn.AcceptUniStream(context.Background())
		if err != nil || atomic.LoadInt32(&c.muted) != 0 {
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
	cell := loadCell(c.cell)
	enter := enterCellMessage(c.player, cell)
	if *loadActors > 0 {
		enter = newMessage(reliableMagic, msgEnterCell).u64(c.player).cell(cell).u8(1).syncExterior(loadPlugin, cell).b
	}
	if answer, err = Exchange(c.conn, enter); err != nil || string(answer) != okAck {
		return fmt.Errorf("enter cell answered %q (%v)", answer, err)
	}
	return nil
}

// relayRound is one measured stretch of sending: when each snapshot (per
// sender and movement sequence) and each actor transform (per actor and
// send) was handed to its connection, in nanoseconds since the round began,
// and what every receiver got.
//
// Movement sequences must rise from one round to the next on a connection,
// or the server takes the later round's snapshots for stale ones: a round's
// snapshot i carries movement sequence base+i.
//
// A sender's peers are the players of its cell: cellOf is each player's
// cell, cellSize the players in each.
type relayRound struct {
	start     time.Time
	base      int
	at        [][]int64
	actor     [][]int64
	senders   map[uint64]int
	receivers []*receiverTally
	cellOf    []int
	cellSize  []int
}

// receiverTally is what one player received during a round.
type receiverTally struct {
	mu              sync.Mutex
	cell            int
	delivered       int64
	strays          int64 // snapshots of another cell's players, not counted
	actorsDelivered int64
	latency         latencyHistogram
	actorLatency    latencyHistogram
	// newest is, per sender, the newest movement sequence received; fresh
	// times, for every sent snapshot, how long until this receiver held it
	// or a newer one of the same sender.
	newest []int
	fresh  latencyHistogram
	// timely counts, per sender, the snapshots this receiver was brought up
	// to date with within the freshness budget.
	timely []int32
}

func newRelayRound(clients []*loadClient, count, actors int) *relayRound {
	r := &relayRound{at: make([][]int64, len(clients)), actor: make([][]int64, actors), senders: map[uint64]int{},
		cellOf: make([]int, len(clients))}
	for i := range r.actor {
		r.actor[i] = make([]int64, count+1)
	}
	for i, c := range clients {
		r.at[i] = make([]int64, count+1)
		r.senders[c.player] = i
		r.cellOf[i] = c.cell
		for len(r.cellSize) <= c.cell {
			r.cellSize = append(r.cellSize, 0)
		}
		r.cellSize[c.cell]++
		r.receivers = append(r.receivers, &receiverTally{cell: c.cell, newest: make([]int, len(clients)), timely: make([]int32, len(clients))})
	}
	return r
}

func (c *loadClient) send(round *relayRound, count int, interval time.Duration, sent *int64) {
	// Spread the senders over the interval so the server sees a steady flow.
	time.Sleep(time.Duration(c.index) * interval / time.Duration(len(round.at)))
	ticker := time.NewTicker(interval)
	defer ticker.Stop()
	x := float32(c.index)*50 + float32(c.cell*loadCellSpacing*loadCellUnits)
	for seq := 1; seq <= count; seq++ {
		s := snapshotOf(c.player, uint32(round.base+seq), x)
		s.Cell = loadCell(c.cell)
		data := encodeSnapshot(s)
		atomic.StoreInt64(&round.at[c.index][seq], int64(time.Since(round.start)))
		if err := c.conn.SendMessage(data); err != nil {
			return
		}
		atomic.AddInt64(sent, 1)
		<-ticker.C
	}
}

// receive reads datagrams until the connection ends and counts each into
// the current round, if any.
func (c *loadClient) receive(current *atomic.Pointer[relayRound]) {
	for {
		data, err := c.conn.ReceiveMessage()
		if err != nil {
			return
		}
		round := current.Load()
		if round == nil || c.index >= len(round.receivers) {
			continue
		}
		now := int64(time.Since(round.start))
		tally := round.receivers[c.index]
		tally.mu.Lock()
		tally.note(round, data, now)
		tally.mu.Unlock()
	}
}

func (t *receiverTally) note(round *relayRound, data []byte, now int64) {
	if len(data) > 6 && data[6] == 4 {
		t.noteActor(round, data, now)
		return
	}
	s, err := decodeSnapshot(data)
	if err != nil {
		return
	}
	sender, ok := round.senders[s.PlayerID]
	seq := int(s.MovementSequence) - round.base
	if !ok || seq < 1 || seq >= len(round.at[sender]) {
		return
	}
	if round.cellOf[sender] != t.cell {
		t.strays++
		return
	}
	if at := atomic.LoadInt64(&round.at[sender][seq]); at != 0 {
		t.latency.add(time.Duration(now - at))
		t.delivered++
	}
	for ; t.newest[sender] < seq; t.newest[sender]++ {
		if at := atomic.LoadInt64(&round.at[sender][t.newest[sender]+1]); at != 0 {
			t.fresh.add(time.Duration(now - at))
			if time.Duration(now-at) <= freshnessBudget {
				t.timely[sender]++
			}
		}
	}
}

// freshness is how soon each sender's newest snapshot reached its peers:
// for every snapshot sent and every peer, the time until the peer held it
// or a newer one of the same sender; never counts the snapshots no peer
// was ever brought up to date with (they rank above every latency).
//
// timelySenders counts the senders whose snapshots, at p99 over their peers,
// all reached them within the freshness budget.
type freshness struct {
	p50, p99      time.Duration
	never         int64
	timelySenders int
}

type roundSummary struct {
	delivered, actorsDelivered int64
	strays                     int64
	p50, p99, max              time.Duration
	actorP50, actorP99         time.Duration
	fresh                      freshness
}

func (r *relayRound) summarize() roundSummary {
	var all, actors, fresh latencyHistogram
	var s roundSummary
	timely := make([]int64, len(r.at))
	sentCount := make([]int64, len(r.at))
	for sender := range r.at {
		for seq := 1; seq < len(r.at[sender]); seq++ {
			if atomic.LoadInt64(&r.at[sender][seq]) != 0 {
				sentCount[sender]++
			}
		}
	}
	for receiver, t := range r.receivers {
		t.mu.Lock()
		s.delivered += t.delivered
		s.strays += t.strays
		s.actorsDelivered += t.actorsDelivered
		all.merge(&t.latency)
		actors.merge(&t.actorLatency)
		fresh.merge(&t.fresh)
		for sender, newest := range t.newest {
			if sender == receiver || r.cellOf[sender] != t.cell {
				continue
			}
			timely[sender] += int64(t.timely[sender])
			for seq := newest + 1; seq < len(r.at[sender]); seq++ {
				if atomic.LoadInt64(&r.at[sender][seq]) != 0 {
					s.fresh.never++
				}
			}
		}
		t.mu.Unlock()
	}
	s.p50, s.p99, s.max = all.quantile(0.5, 0), all.quantile(0.99, 0), all.max
	if actors.n > 0 {
		s.actorP50, s.actorP99 = actors.quantile(0.5, 0), actors.quantile(0.99, 0)
	}
	s.fresh.p50, s.fresh.p99 = fresh.quantile(0.5, s.fresh.never), fresh.quantile(0.99, s.fresh.never)
	for sender, n := range timely {
		peers := int64(r.cellSize[r.cellOf[sender]] - 1)
		if n >= sentCount[sender]*peers*99/100 {
			s.fresh.timelySenders++
		}
	}
	return s
}
