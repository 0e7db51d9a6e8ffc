// Hostile-client mode of the test client: in one cell, honest players send
// snapshots at a fixed rate while one client attacks the server it started
// (its own process, its own folder, the default log filter). Each scenario
// first measures the honest players on a quiet server, then during the
// attack, and prints the honest delivery ratio, the honest p99 against the
// quiet one, the server's resident memory before and at its peak (and,
// after a handshake flood, once it has had time to settle), whether any
// honest player was closed, and the log lines the server wrote meanwhile,
// to standard output and to its log file. Loopback only. The griefer
// scenarios (griefer_test.go) run after these, with their own table.
//
//	vyr-e2e.test -vyr-server path -hostile all
//	vyr-e2e.test -vyr-server path -hostile datagrams,handshakes -hostile-honest 8
package e2e

import (
	"context"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"math/rand"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

var (
	hostileScenarios   = flag.String("hostile", "", "run the hostile-client scenarios instead of the tests: all, griefers (the griefer scenarios), or a comma-separated list of "+hostileNames()+", "+grieferNames())
	hostileHonest      = flag.Int("hostile-honest", 8, "honest players in the cell, each sending snapshots at -load-rate-hz")
	hostileBaselineS   = flag.Float64("hostile-baseline-seconds", 5, "seconds of the quiet measurement before each attack")
	hostileMuteWait    = flag.Duration("hostile-mute-wait", 40*time.Second, "how long the honest players run beside a player that never reads")
	hostileDeafWait    = flag.Duration("hostile-deaf-wait", 70*time.Second, "how long the honest players run beside a player whose socket is never read")
	hostileSlowS       = flag.Float64("hostile-slow-seconds", 15, "seconds the slow reader stays")
	hostileDatagrams   = flag.Int("hostile-datagrams", 100000, "malformed and foreign datagrams in the datagram flood")
	hostileFloodS      = flag.Float64("hostile-flood-seconds", 5, "seconds the honest players are measured during a datagram or stream flood")
	hostileHandshakes  = flag.Int("hostile-handshakes", 2000, "handshakes in the handshake flood, each from its own source port")
	hostileHandshakeS  = flag.Float64("hostile-handshake-seconds", 10, "seconds the handshake flood is spread over")
	hostileHalfOpen    = flag.Float64("hostile-half-open", 0.5, "share of the flood's handshakes left half-open (everything the server sends is dropped)")
	hostileSettle      = flag.Duration("hostile-settle", 45*time.Second, "wait after a handshake flood before the memory is read again")
	hostileStreamLimit = flag.Int("hostile-stream-workers", 16, "streams the stream flood keeps open at once")
)

// A hostileScenario is one attack. Its honest round lasts `seconds`; attack
// runs beside it, from its start, and returns what it saw.
type hostileScenario struct {
	name    string
	seconds func() float64
	settle  bool
	attack  func(h *hostileRun) (string, error)
}

var hostileCatalogue = []hostileScenario{
	{"mute", func() float64 { return hostileMuteWait.Seconds() }, false, attackMute},
	{"deaf", func() float64 { return hostileDeafWait.Seconds() }, false, attackDeaf},
	{"slow", func() float64 { return *hostileSlowS }, false, attackSlowReader},
	{"datagrams", func() float64 { return *hostileFloodS }, false, attackDatagramFlood},
	{"streams", func() float64 { return *hostileFloodS }, false, attackStreamFlood},
	{"handshakes", func() float64 { return *hostileHandshakeS + 1 }, true, attackHandshakeFlood},
}

func hostileNames() string {
	// The catalogue refers to the flags, so its names are spelled out here.
	return "mute, deaf, slow, datagrams, streams, handshakes"
}

// hostileRun is one scenario against its own server.
// joinHonest joins n honest players, each receiving into the current round.
func (h *hostileRun) joinHonest(n int) error {
	for i := 0; i < n; i++ {
		c, err := dialLoadClient(h.server.addr, i, clientOptions{})
		if err != nil {
			return fmt.Errorf("honest player %d: %w", i, err)
		}
		h.honest = append(h.honest, c)
		if err := c.join(); err != nil {
			return fmt.Errorf("honest player %d: %w", i, err)
		}
		go c.receive(&h.current)
	}
	return nil
}

// closeHonest closes every honest player's connection.
func (h *hostileRun) closeHonest() {
	for _, c := range h.honest {
		c.conn.CloseWithError(0, "")
	}
}

type hostileRun struct {
	server  *loadServer
	honest  []*loadClient
	current atomic.Pointer[relayRound]
	// sequences is the movement sequence the honest players' last round
	// reached.
	sequences int
}

type hostileResult struct {
	name                  string
	note                  string
	baseline, during      roundSummary
	baseSent, sent        int64
	rssBefore, rssPeak    int64
	rssSettled            int64 // 0 when the scenario does not wait
	stdoutLines, logLines int64
	warnLines             int64 // of the stdout lines
	honestClosed          int
}

func runHostile() int {
	if *vyrServerPath == "" {
		fmt.Fprintln(os.Stderr, "hostile: no -vyr-server given")
		return 2
	}
	// The half-open handshakes dial over a wrapped socket, whose buffer
	// quic-go cannot size; it would say so once.
	_ = os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")
	var chosen []hostileScenario
	var griefers []grieferScenario
	for _, field := range strings.Split(*hostileScenarios, ",") {
		name := strings.TrimSpace(field)
		found := false
		for _, s := range hostileCatalogue {
			if name == "all" || name == s.name {
				chosen = append(chosen, s)
				found = true
			}
		}
		if name == "all" {
			griefers = append(griefers, grieferCatalogue...)
		} else if g := grieferByName(name); g != nil {
			griefers = append(griefers, g...)
			found = true
		}
		if !found {
			fmt.Fprintf(os.Stderr, "hostile: unknown scenario %q (known: all, %s, griefers, %s)\n", name, hostileNames(), grieferNames())
			return 2
		}
	}
	var results []hostileResult
	for _, s := range chosen {
		result, err := runScenario(s)
		if err != nil {
			fmt.Fprintf(os.Stderr, "hostile %s: %v\n", s.name, err)
			return 1
		}
		fmt.Println(result)
		results = append(results, result)
	}
	printHostileTable(results)
	grieferResults, err := runGriefers(griefers)
	printGrieferTable(grieferResults)
	if err != nil {
		fmt.Fprintf(os.Stderr, "hostile: %v\n", err)
		return 1
	}
	return 0
}

func (r hostileResult) ratio() float64 {
	return float64(r.during.delivered) / float64(max64(r.sent*int64(*hostileHonest-1), 1))
}

func (r hostileResult) String() string {
	settled := ""
	if r.rssSettled > 0 {
		settled = fmt.Sprintf(" rss_after_%v=%dKiB", *hostileSettle, r.rssSettled)
	}
	return fmt.Sprintf("scenario=%s honest=%d delivered=%d expected=%d (%.4f) quiet_p99=%v p99=%v (%.1fx) p50=%v honest_closed=%d "+
		"rss_before=%dKiB rss_peak=%dKiB%s stdout_lines=%d warn_lines=%d log_file_lines=%d\n  %s",
		r.name, *hostileHonest, r.during.delivered, r.sent*int64(*hostileHonest-1), r.ratio(), r.baseline.p99, r.during.p99,
		float64(r.during.p99)/float64(max64(int64(r.baseline.p99), 1)), r.during.p50, r.honestClosed,
		r.rssBefore, r.rssPeak, settled, r.stdoutLines, r.warnLines, r.logLines, r.note)
}

func printHostileTable(results []hostileResult) {
	if len(results) == 0 {
		return
	}
	fmt.Println("| scenario | honest delivered | honest p99 (quiet) | peak RSS (before) | RSS after settling | stdout lines (WARN) | log file lines | honest closed | seen |")
	fmt.Println("|---|---|---|---|---|---|---|---|---|")
	for _, r := range results {
		settled := ""
		if r.rssSettled > 0 {
			settled = fmt.Sprintf("%.1f MiB", float64(r.rssSettled)/1024)
		}
		fmt.Printf("| %s | %.4f | %s (%s) | %.1f MiB (%.1f MiB) | %s | %d (%d) | %d | %d | %s |\n", r.name, r.ratio(),
			roundDuration(r.during.p99), roundDuration(r.baseline.p99), float64(r.rssPeak)/1024,
			float64(r.rssBefore)/1024, settled, r.stdoutLines, r.warnLines, r.logLines, r.honestClosed, r.note)
	}
}

func runScenario(s hostileScenario) (hostileResult, error) {
	result := hostileResult{name: s.name}
	server, err := startLoadServer()
	if err != nil {
		return result, err
	}
	defer server.stop()
	h := &hostileRun{server: server}
	defer h.closeHonest()
	if err := h.joinHonest(*hostileHonest); err != nil {
		return result, err
	}
	time.Sleep(time.Second)
	result.baseline, result.baseSent = h.honestRound(*hostileBaselineS)
	if result.rssBefore, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}

	stdoutBefore, warnBefore, logBefore := server.stdoutLines(), server.stdoutWarnLines(), server.logFileLines()
	type attackOutcome struct {
		note string
		err  error
	}
	outcome := make(chan attackOutcome, 1)
	go func() {
		note, err := s.attack(h)
		outcome <- attackOutcome{note, err}
	}()
	result.during, result.sent = h.honestRound(s.seconds())
	attack := <-outcome
	if attack.err != nil {
		return result, attack.err
	}
	result.note = attack.note
	if result.rssPeak, err = server.memoryKiB("VmHWM"); err != nil {
		return result, err
	}
	// The kernel folds each thread's page counts into the totals lazily, so
	// the high-water mark can trail a resident figure read earlier.
	result.rssPeak = max64(result.rssPeak, result.rssBefore)
	if s.settle {
		time.Sleep(*hostileSettle)
		if result.rssSettled, err = server.memoryKiB("VmRSS"); err != nil {
			return result, err
		}
	}
	// Let the last lines reach the pipe and the file.
	time.Sleep(200 * time.Millisecond)
	result.stdoutLines = server.stdoutLines() - stdoutBefore
	result.warnLines = server.stdoutWarnLines() - warnBefore
	result.logLines = server.logFileLines() - logBefore
	for _, c := range h.honest {
		if c.conn.Context().Err() != nil {
			result.honestClosed++
		}
	}
	return result, nil
}

// honestRound has every honest player send snapshots for `seconds` and
// returns what reached the others and how many were sent.
func (h *hostileRun) honestRound(seconds float64) (roundSummary, int64) {
	interval := time.Duration(float64(time.Second) / *loadRateHz)
	count := int(seconds * *loadRateHz)
	round := newRelayRound(h.honest, count, 0)
	round.base = h.sequences
	h.sequences += count
	round.start = time.Now()
	h.current.Store(round)
	var sent int64
	var senders sync.WaitGroup
	for _, c := range h.honest {
		senders.Add(1)
		go func(c *loadClient) { defer senders.Done(); c.send(round, count, interval, &sent) }(c)
	}
	senders.Wait()
	time.Sleep(freshnessBudget + 50*time.Millisecond)
	h.current.Store(nil)
	return round.summarize(), atomic.LoadInt64(&sent)
}

// attacker joins one more player to the cell, outside the honest tally.
func (h *hostileRun) attacker() (*loadClient, error) {
	c, err := dialLoadClient(h.server.addr, len(h.honest), clientOptions{})
	if err != nil {
		return nil, fmt.Errorf("attacker: %w", err)
	}
	if err := c.join(); err != nil {
		_ = c.conn.CloseWithError(0, "")
		return nil, fmt.Errorf("attacker: %w", err)
	}
	return c, nil
}

// sendUntilClosed sends the attacker's own snapshots at the honest rate, as
// a game that plays on would, until the connection ends or stop closes.
func sendUntilClosed(c *loadClient, stop <-chan struct{}) {
	ticker := time.NewTicker(time.Duration(float64(time.Second) / *loadRateHz))
	defer ticker.Stop()
	for seq := uint32(1); ; seq++ {
		if c.conn.SendMessage(encodeSnapshot(snapshotOf(c.player, seq, 0))) != nil {
			return
		}
		select {
		case <-ticker.C:
		case <-stop:
			return
		case <-c.conn.Context().Done():
			return
		}
	}
}

// closedAfter waits up to `limit` for the server to let c go, as its
// "player disconnected" line or the connection's end tells, and describes it.
// A client that gave up on its own (it timed out, hearing nothing) is
// noted, and the wait for the server goes on.
func closedAfter(server *loadServer, c *loadClient, since time.Time, limit time.Duration) string {
	gaveUp := ""
	for time.Since(since) < limit {
		if at, ok := server.leftAt(c.player); ok {
			return fmt.Sprintf("%sthe server let the player go after %.1f s", gaveUp, at.Sub(since).Seconds())
		}
		if c.conn.Context().Err() != nil && gaveUp == "" {
			var idle *quic.IdleTimeoutError
			if errors.As(closeError(c.conn), &idle) {
				gaveUp = fmt.Sprintf("the client timed out after %.1f s; ", time.Since(since).Seconds())
				continue
			}
			var appErr *quic.ApplicationError
			reason := "closed"
			switch err := closeError(c.conn); {
			case errors.As(err, &appErr):
				reason = fmt.Sprintf("closed by the server (code %d %q)", appErr.ErrorCode, appErr.ErrorMessage)
			case err != nil:
				reason = "closed: " + err.Error()
			}
			return fmt.Sprintf("%s after %.1f s", reason, time.Since(since).Seconds())
		}
		time.Sleep(100 * time.Millisecond)
	}
	return fmt.Sprintf("%sstill connected after %.1f s", gaveUp, time.Since(since).Seconds())
}

// closeError is why a closed connection ended: its datagram queue answers
// with it once drained.
func closeError(conn quic.Connection) error {
	for {
		if _, err := conn.ReceiveMessage(); err != nil {
			return err
		}
	}
}

// attackMute joins a player whose game stops reading at once: it accepts
// no further event stream and reads no datagram, but keeps sending.
func attackMute(h *hostileRun) (string, error) {
	c, err := h.attacker()
	if err != nil {
		return "", err
	}
	defer c.conn.CloseWithError(0, "")
	atomic.StoreInt32(&c.muted, 1)
	since := time.Now()
	stop := make(chan struct{})
	defer close(stop)
	go sendUntilClosed(c, stop)
	return "player that never reads: " + closedAfter(h.server, c, since, *hostileMuteWait), nil
}

// deafConn is a socket that its owner stops reading once deaf is set:
// everything the server sends from then on is dropped unacknowledged.
type deafConn struct {
	net.PacketConn
	deaf int32
}

func (d *deafConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := d.PacketConn.ReadFrom(p)
		if err != nil || atomic.LoadInt32(&d.deaf) == 0 {
			return n, addr, err
		}
	}
}

// attackDeaf joins a player whose game stops reading its socket at once, as
// a stalled or vanished client would: it acknowledges nothing from then on,
// while its connection keeps sending what it can.
func attackDeaf(h *hostileRun) (string, error) {
	socket, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return "", err
	}
	defer socket.Close()
	conn := &deafConn{PacketConn: socket}
	c, err := dialLoadClient(h.server.addr, len(h.honest), clientOptions{conn: conn})
	if err != nil {
		return "", fmt.Errorf("attacker: %w", err)
	}
	defer c.conn.CloseWithError(0, "")
	if err := c.join(); err != nil {
		return "", fmt.Errorf("attacker: %w", err)
	}
	atomic.StoreInt32(&conn.deaf, 1)
	since := time.Now()
	stop := make(chan struct{})
	defer close(stop)
	go sendUntilClosed(c, stop)
	return "player whose socket is never read: " + closedAfter(h.server, c, since, *hostileDeafWait), nil
}

// attackSlowReader joins a player that reads one datagram every 50 ms
// (fewer than arrive) and waits 100 ms before each event stream.
func attackSlowReader(h *hostileRun) (string, error) {
	c, err := h.attacker()
	if err != nil {
		return "", err
	}
	defer c.conn.CloseWithError(0, "")
	atomic.StoreInt32(&c.muted, 1) // its own slow reader below takes over
	since := time.Now()
	limit := time.Duration(*hostileSlowS * float64(time.Second))
	stop := make(chan struct{})
	defer close(stop)
	go sendUntilClosed(c, stop)
	var read, events int64
	go func() {
		for {
			if _, err := c.conn.ReceiveMessage(); err != nil {
				return
			}
			atomic.AddInt64(&read, 1)
			time.Sleep(50 * time.Millisecond)
		}
	}()
	go func() {
		for {
			time.Sleep(100 * time.Millisecond)
			stream, err := c.conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			buf := make([]byte, 64)
			for {
				if _, err := stream.Read(buf); err != nil {
					break
				}
				time.Sleep(10 * time.Millisecond)
			}
			atomic.AddInt64(&events, 1)
		}
	}()
	closed := closedAfter(h.server, c, since, limit)
	return fmt.Sprintf("slow reader read %d datagrams and %d events; %s", atomic.LoadInt64(&read), atomic.LoadInt64(&events), closed), nil
}

// floodDatagram is datagram i of the flood: random bytes, a truncated
// snapshot, a snapshot in the name of an honest player, or a datagram of a
// kind that does not exist.
func floodDatagram(rng *rand.Rand, i int, own uint64, honest []*loadClient) []byte {
	switch i % 4 {
	case 0:
		b := make([]byte, 1+rng.Intn(300))
		rng.Read(b)
		return b
	case 1:
		b := encodeSnapshot(snapshotOf(own, uint32(i), 0))
		return b[:1+rng.Intn(len(b)-1)]
	case 2:
		// Sequences past any round's, so the honest tally ignores them.
		return encodeSnapshot(snapshotOf(honest[i%len(honest)].player, 1<<30+uint32(i), 0))
	default:
		b := encodeSnapshot(snapshotOf(own, uint32(i), 0))
		b[6] = 0x7F
		return b
	}
}

// attackDatagramFlood sends the flood from a joined player, half a second
// into the honest round, as fast as its connection takes them.
func attackDatagramFlood(h *hostileRun) (string, error) {
	c, err := h.attacker()
	if err != nil {
		return "", err
	}
	defer c.conn.CloseWithError(0, "")
	rng := rand.New(rand.NewSource(21))
	flood := make([][]byte, *hostileDatagrams)
	for i := range flood {
		flood[i] = floodDatagram(rng, i, c.player, h.honest)
	}
	time.Sleep(500 * time.Millisecond)
	start := time.Now()
	sent := 0
	for _, d := range flood {
		if c.conn.SendMessage(d) != nil {
			break
		}
		sent++
	}
	took := time.Since(start)
	time.Sleep(time.Second)
	state := "the flooding client stayed connected"
	if c.conn.Context().Err() != nil {
		state = "the server closed the flooding client"
	}
	return fmt.Sprintf("%d datagrams sent in %.2f s; %s", sent, took.Seconds(), state), nil
}

// attackStreamFlood opens streams from a joined player for the flood time,
// a few at once: most carry a few random bytes, one in twenty 1 MiB of
// them. Each is finished and its answer, if any, read.
func attackStreamFlood(h *hostileRun) (string, error) {
	c, err := h.attacker()
	if err != nil {
		return "", err
	}
	defer c.conn.CloseWithError(0, "")
	deadline := time.Now().Add(time.Duration(*hostileFloodS * float64(time.Second)))
	var opened, answered, oversized int64
	var workers sync.WaitGroup
	for w := 0; w < *hostileStreamLimit; w++ {
		workers.Add(1)
		go func(w int) {
			defer workers.Done()
			rng := rand.New(rand.NewSource(int64(w)))
			for time.Now().Before(deadline) && c.conn.Context().Err() == nil {
				ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
				stream, err := c.conn.OpenStreamSync(ctx)
				cancel()
				if err != nil {
					continue
				}
				n := atomic.AddInt64(&opened, 1)
				size := 1 + rng.Intn(200)
				if n%20 == 0 {
					size = 1 << 20
					atomic.AddInt64(&oversized, 1)
				}
				body := make([]byte, size)
				rng.Read(body)
				_ = stream.SetDeadline(time.Now().Add(2 * time.Second))
				_, _ = stream.Write(body)
				_ = stream.Close()
				buf := make([]byte, 512)
				if k, _ := stream.Read(buf); k > 0 {
					atomic.AddInt64(&answered, 1)
				}
				stream.CancelRead(0)
			}
		}(w)
	}
	workers.Wait()
	state := "the flooding client stayed connected"
	if c.conn.Context().Err() != nil {
		state = "the server closed the flooding client"
	}
	return fmt.Sprintf("%d streams opened (%d of 1 MiB), %d answered; %s", opened, oversized, answered, state), nil
}

// discardConn is a socket whose owner never hears the server: everything
// received is dropped, so its handshake stays half-open.
type discardConn struct{ net.PacketConn }

func (d discardConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		if _, _, err := d.PacketConn.ReadFrom(p); err != nil {
			return 0, nil, err
		}
	}
}

// floodTracer counts what the flood's connections sent and whether the
// server asked them to prove their address.
type floodTracer struct {
	logging.NullTracer
	conn *floodConnTracer
}

func (t floodTracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return t.conn
}

type floodConnTracer struct {
	logging.NullConnectionTracer
	packets, retries int64
}

func (t *floodConnTracer) SentPacket(*logging.ExtendedHeader, logging.ByteCount, *logging.AckFrame, []logging.Frame) {
	atomic.AddInt64(&t.packets, 1)
}

func (t *floodConnTracer) ReceivedRetry(*logging.Header) { atomic.AddInt64(&t.retries, 1) }

// attackHandshakeFlood starts the handshakes evenly over the flood time,
// each from a fresh socket. A share are half-open; the rest complete the
// handshake and close at once.
func attackHandshakeFlood(h *hostileRun) (string, error) {
	total := *hostileHandshakes
	spacing := time.Duration(*hostileHandshakeS * float64(time.Second) / float64(total))
	remote, err := net.ResolveUDPAddr("udp", h.server.addr)
	if err != nil {
		return "", err
	}
	tracer := &floodConnTracer{}
	var completed, failed, halfOpen, socketErrors int64
	var dials sync.WaitGroup
	start := time.Now()
	for i := 0; i < total; i++ {
		time.Sleep(time.Until(start.Add(time.Duration(i) * spacing)))
		// Spread the half-open ones evenly: i is half-open when the share's
		// running count steps up.
		open := int(float64(i+1)**hostileHalfOpen) > int(float64(i)**hostileHalfOpen)
		dials.Add(1)
		go func() {
			defer dials.Done()
			socket, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
			if err != nil {
				atomic.AddInt64(&socketErrors, 1)
				return
			}
			defer socket.Close()
			var pconn net.PacketConn = socket
			config := &quic.Config{HandshakeIdleTimeout: 3 * time.Second, MaxIdleTimeout: 5 * time.Second,
				EnableDatagrams: true, Tracer: floodTracer{conn: tracer}}
			if open {
				pconn = discardConn{socket}
				atomic.AddInt64(&halfOpen, 1)
			}
			ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
			defer cancel()
			tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{gameALPN}, ServerName: "localhost"}
			conn, err := quic.DialContext(ctx, pconn, remote, "localhost", tlsConf, config)
			if err != nil {
				if !open {
					atomic.AddInt64(&failed, 1)
				}
				return
			}
			atomic.AddInt64(&completed, 1)
			_ = conn.CloseWithError(0, "")
		}()
	}
	spread := time.Since(start)
	dials.Wait()
	return fmt.Sprintf("%d handshakes started over %.1f s (%d half-open): %d completed, %d of the rest failed, %d socket errors; "+
		"the flood sent %d packets and received %d Retry", total, spread.Seconds(), halfOpen, completed,
		failed, socketErrors, atomic.LoadInt64(&tracer.packets), atomic.LoadInt64(&tracer.retries)), nil
}
