// Griefer scenarios of the hostile-client mode: beside honest players who
// send snapshots in one cell, one joined client makes the server keep more
// and more, each scenario through messages the server accepts today: puts
// into made-up containers, weather of made-up interiors, cells named by
// the client, created actors, forged references grabbed and released, seat
// claims, remembered container answers, and door toggles at 20 and 1,000 a
// second. A refusal is an outcome like any other: it is counted, never a
// failure.
//
// Each scenario runs on its own server: the honest players are measured on
// the quiet server first, then while the griefer works; it prints the
// honest delivery and p99 against the quiet ones, the server's peak and
// final resident memory, the save file's size, the saves written (renames
// into the save folder, watched with inotify), what the griefer's messages
// were answered, and the latency of those answers over the first and the
// last seconds of the run: a message whose cost grows with what the server
// keeps shows there.
//
//	vyr-e2e.test -vyr-server path -hostile griefers
//	vyr-e2e.test -vyr-server path -hostile containers,door-1000 -griefer-seconds 10
package e2e

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unsafe"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	grieferHonest    = flag.Int("griefer-honest", 16, "honest players in the cell during a griefer scenario, each sending snapshots at -load-rate-hz")
	grieferSeconds   = flag.Float64("griefer-seconds", 15, "seconds each griefer works beside the honest players")
	grieferBaselineS = flag.Float64("griefer-baseline-seconds", 5, "seconds of the quiet measurement before each griefer")
	grieferWorkers   = flag.Int("griefer-workers", 16, "messages a griefer keeps in flight, each waiting for its answer")
	grieferEntries   = flag.Int("griefer-container-entries", 3000, "stacks of the big container the remembered-answers griefer seeds (about 20 bytes each)")
	grieferWindow    = flag.Duration("griefer-window", 2*time.Second, "the stretch at the start and at the end of a run whose answer latencies are compared")
	grieferDrain     = flag.Duration("griefer-drain", 20*time.Second, "how long a griefer waits, after its time, for answers still outstanding")
)

// Client message kinds only the griefers send.
const (
	msgLoadSimulationCell   = 8
	msgUnloadSimulationCell = 9
	requestCreateActor      = 9
	evEnvironmentAssigned   = 24
	containerRuntimeRef     = 2
	transferPut             = 2
	griefPlugin             = "Base.esm"
)

type grieferScenario struct {
	name   string
	attack func(g *grieferRun) (string, error)
}

var grieferCatalogue = []grieferScenario{
	{"containers", griefContainers},
	{"environment", griefEnvironment},
	{"cells", griefCells},
	{"actors", griefActors},
	{"moved", griefMovedReferences},
	{"seats", griefSeats},
	{"answers", griefAnswers},
	{"door-20", func(g *grieferRun) (string, error) { return griefDoor(g, 20) }},
	{"door-1000", func(g *grieferRun) (string, error) { return griefDoor(g, 1000) }},
}

func grieferNames() string {
	return "containers, environment, cells, actors, moved, seats, answers, door-20, door-1000, retry, cell-names, foreign-actor, one-address, rosters-quests, cell-records, " +
		"private-alias, majority-name, kept-creation, actor-flood, sequences, actor-walk, replay, unsaved, builder, long-names, " +
		"lone-name, carried-name, left-roster, crossed-walk, retried-creation, actor-table, workshop-loaders, unread, log-keys, " +
		"network-shares, co-user, roster-table, mutation-store, co-user-answers, co-user-creations, co-user-creations-address, " +
		"co-user-workshop"
}

// grieferRun is one griefer against its own server. acks times every
// answer the griefer waited for; probe, when a scenario sets it, times the
// message whose cost the scenario is about (named by probeName).
type grieferRun struct {
	*hostileRun
	start, deadline time.Time
	acks            *opStats
	probe           *opStats
	probeName       string
	// afterwards, when a scenario sets it, runs once the honest players and
	// the server have been measured: a check that restarts the server.
	afterwards func() (string, error)
}

type grieferResult struct {
	name               string
	note               string
	baseline, during   roundSummary
	baseSent, sent     int64
	honest             int
	rssBefore, rssPeak int64
	rssEnd             int64
	saveBytes          int64
	quietSaves, saves  int64
	seconds            float64
	logLines           int64
	logBytes           int64
	quietLogBytes      int64
	honestClosed       int
	acks, probe        opSummary
	probeName          string
}

func runGriefers(chosen []grieferScenario) ([]grieferResult, error) {
	var results []grieferResult
	for _, s := range chosen {
		result, err := runGrieferScenario(s)
		if err != nil {
			return results, fmt.Errorf("griefer %s: %w", s.name, err)
		}
		fmt.Println(result)
		results = append(results, result)
	}
	return results, nil
}

func (r grieferResult) ratio() float64 {
	return float64(r.during.delivered) / float64(max64(r.sent*int64(r.honest-1), 1))
}

func (r grieferResult) baseRatio() float64 {
	return float64(r.baseline.delivered) / float64(max64(r.baseSent*int64(r.honest-1), 1))
}

func (r grieferResult) String() string {
	probe := ""
	if r.probeName != "" {
		probe = fmt.Sprintf(" %s=%s", strings.ReplaceAll(r.probeName, " ", "_"), r.probe)
	}
	return fmt.Sprintf("griefer=%s honest=%d delivered=%.4f (quiet %.4f) p99=%v (quiet %v, %.1fx) honest_closed=%d "+
		"rss_before=%dKiB rss_peak=%dKiB rss_end=%dKiB save_bytes=%d saves=%d (%.1f/s; quiet %d) log_file_lines=%d "+
		"log_file_bytes=%d (quiet %d in %vs) acks=%s%s\n  %s",
		r.name, r.honest, r.ratio(), r.baseRatio(), r.during.p99, r.baseline.p99,
		float64(r.during.p99)/float64(max64(int64(r.baseline.p99), 1)), r.honestClosed,
		r.rssBefore, r.rssPeak, r.rssEnd, r.saveBytes, r.saves, float64(r.saves)/r.seconds, r.quietSaves, r.logLines,
		r.logBytes, r.quietLogBytes, *grieferBaselineS, r.acks, probe, r.note)
}

func printGrieferTable(results []grieferResult) {
	if len(results) == 0 {
		return
	}
	fmt.Println("| griefer | honest delivered (quiet) | honest p99 (quiet) | peak RSS (before) | RSS at end | save file | saves (per s) | log bytes (quiet) | griefer answers: p50 first → last window | probe p50 first → last | what the griefer got |")
	fmt.Println("|---|---|---|---|---|---|---|---|---|---|---|")
	for _, r := range results {
		probe := ""
		if r.probeName != "" {
			probe = fmt.Sprintf("%s: %s → %s", r.probeName, roundDuration(r.probe.firstP50), roundDuration(r.probe.lastP50))
		}
		fmt.Printf("| %s | %.4f (%.4f) | %s (%s) | %.1f MiB (%.1f MiB) | %.1f MiB | %s | %d (%.1f) | %s (%s) | %d answered, %s → %s | %s | %s |\n",
			r.name, r.ratio(), r.baseRatio(), roundDuration(r.during.p99), roundDuration(r.baseline.p99),
			float64(r.rssPeak)/1024, float64(r.rssBefore)/1024, float64(r.rssEnd)/1024, byteSize(r.saveBytes),
			r.saves, float64(r.saves)/r.seconds, byteSize(r.logBytes), byteSize(r.quietLogBytes), r.acks.n, roundDuration(r.acks.firstP50), roundDuration(r.acks.lastP50),
			probe, r.note)
	}
}

func byteSize(n int64) string {
	switch {
	case n >= 1<<20:
		return fmt.Sprintf("%.1f MiB", float64(n)/(1<<20))
	case n >= 1<<10:
		return fmt.Sprintf("%.1f KiB", float64(n)/(1<<10))
	default:
		return fmt.Sprintf("%d B", n)
	}
}

func runGrieferScenario(s grieferScenario) (grieferResult, error) {
	result := grieferResult{name: s.name, honest: *grieferHonest, seconds: *grieferSeconds}
	if result.honest < 2 {
		return result, fmt.Errorf("-griefer-honest must be at least 2")
	}
	server, err := startLoadServerPrepared(grieferServerConfig[s.name], grieferServerFiles[s.name])
	if err != nil {
		return result, err
	}
	defer server.stop()
	h := &hostileRun{server: server}
	defer h.closeHonest()
	if err := h.joinHonest(result.honest); err != nil {
		return result, err
	}
	saves, err := watchSaves(filepath.Join(server.dir, "state"), "server-save.vyrg")
	if err != nil {
		return result, err
	}
	defer saves.stop()
	time.Sleep(time.Second)
	quietFrom, quietLogFrom := saves.count(), server.logFileBytes()
	result.baseline, result.baseSent = h.honestRound(*grieferBaselineS)
	result.quietSaves = saves.count() - quietFrom
	result.quietLogBytes = server.logFileBytes() - quietLogFrom
	if result.rssBefore, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}

	logBefore, logBytesBefore := server.logFileLines(), server.logFileBytes()
	savesBefore := saves.count()
	g := &grieferRun{hostileRun: h, acks: &opStats{}}
	g.start = time.Now()
	g.deadline = g.start.Add(time.Duration(*grieferSeconds * float64(time.Second)))
	type outcome struct {
		note string
		err  error
	}
	done := make(chan outcome, 1)
	go func() {
		note, err := s.attack(g)
		done <- outcome{note, err}
	}()
	result.during, result.sent = h.honestRound(*grieferSeconds)
	attack := <-done
	if attack.err != nil {
		return result, attack.err
	}
	result.note = attack.note
	result.saves = saves.count() - savesBefore
	if result.rssEnd, err = server.memoryKiB("VmRSS"); err != nil {
		return result, err
	}
	if result.rssPeak, err = server.memoryKiB("VmHWM"); err != nil {
		return result, err
	}
	result.rssPeak = max64(max64(result.rssPeak, result.rssBefore), result.rssEnd)
	if info, err := os.Stat(filepath.Join(server.dir, "state", "server-save.vyrg")); err == nil {
		result.saveBytes = info.Size()
	}
	result.logLines = server.logFileLines() - logBefore
	result.logBytes = server.logFileBytes() - logBytesBefore
	result.acks = g.acks.summary(g.start, g.deadline)
	if g.probe != nil {
		result.probe, result.probeName = g.probe.summary(g.start, g.deadline), g.probeName
	}
	for _, c := range h.honest {
		if c.conn.Context().Err() != nil {
			result.honestClosed++
		}
	}
	if g.afterwards != nil {
		after, err := g.afterwards()
		if err != nil {
			return result, err
		}
		result.note += "; " + after
	}
	return result, nil
}

// ---- Save counting

// saveWatcher counts the renames onto one file name in a folder: the server
// writes its save to a temporary file and moves it over the save.
type saveWatcher struct {
	fd     int
	name   string
	mu     sync.Mutex
	total  int64
	closed chan struct{}
}

func watchSaves(dir, name string) (*saveWatcher, error) {
	// The folder appears with the first save, which a join writes.
	for wait := 0; ; wait++ {
		if _, err := os.Stat(dir); err == nil {
			break
		} else if wait == 100 {
			return nil, fmt.Errorf("no save folder %s: %w", dir, err)
		}
		time.Sleep(50 * time.Millisecond)
	}
	fd, err := syscall.InotifyInit1(syscall.IN_CLOEXEC | syscall.IN_NONBLOCK)
	if err != nil {
		return nil, fmt.Errorf("inotify: %w", err)
	}
	if _, err := syscall.InotifyAddWatch(fd, dir, syscall.IN_MOVED_TO); err != nil {
		syscall.Close(fd)
		return nil, fmt.Errorf("inotify watch %s: %w", dir, err)
	}
	w := &saveWatcher{fd: fd, name: name, closed: make(chan struct{})}
	go func() {
		// Drained often enough that the kernel's queue (16,384 events by
		// default) never overflows, even at a thousand saves a second.
		ticker := time.NewTicker(20 * time.Millisecond)
		defer ticker.Stop()
		for {
			select {
			case <-w.closed:
				return
			case <-ticker.C:
				w.drain()
			}
		}
	}()
	return w, nil
}

// drain reads every queued event and counts those naming the file.
func (w *saveWatcher) drain() {
	w.mu.Lock()
	defer w.mu.Unlock()
	var buf [64 * 1024]byte
	for {
		n, err := syscall.Read(w.fd, buf[:])
		if err != nil || n <= 0 {
			return
		}
		for offset := 0; offset+syscall.SizeofInotifyEvent <= n; {
			event := (*syscall.InotifyEvent)(unsafe.Pointer(&buf[offset]))
			nameStart := offset + syscall.SizeofInotifyEvent
			name := strings.TrimRight(string(buf[nameStart:nameStart+int(event.Len)]), "\x00")
			if event.Mask&syscall.IN_MOVED_TO != 0 && name == w.name {
				w.total++
			}
			offset = nameStart + int(event.Len)
		}
	}
}

// count is the renames seen so far, the queued ones included.
func (w *saveWatcher) count() int64 {
	w.drain()
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.total
}

func (w *saveWatcher) stop() {
	close(w.closed)
	w.mu.Lock()
	defer w.mu.Unlock()
	syscall.Close(w.fd)
}

// ---- Answer latencies and outcomes

type opSample struct {
	at, latency time.Duration // at: since the run began
}

// opStats collects the latency of each answered message and counts the
// outcomes by name, in the order they first occur.
type opStats struct {
	mu       sync.Mutex
	samples  []opSample
	outcomes map[string]int64
	order    []string
}

func (s *opStats) add(started time.Time, runStart time.Time, latency time.Duration) {
	s.mu.Lock()
	s.samples = append(s.samples, opSample{started.Sub(runStart), latency})
	s.mu.Unlock()
}

func (s *opStats) count(outcome string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.outcomes == nil {
		s.outcomes = map[string]int64{}
	}
	if _, ok := s.outcomes[outcome]; !ok {
		s.order = append(s.order, outcome)
	}
	s.outcomes[outcome]++
}

func (s *opStats) get(outcome string) int64 {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.outcomes[outcome]
}

// outcomesText is "name count" for every outcome, in first-seen order.
func (s *opStats) outcomesText() string {
	s.mu.Lock()
	defer s.mu.Unlock()
	parts := make([]string, 0, len(s.order))
	for _, name := range s.order {
		parts = append(parts, fmt.Sprintf("%s %d", name, s.outcomes[name]))
	}
	if len(parts) == 0 {
		return "nothing answered"
	}
	return strings.Join(parts, ", ")
}

// opSummary compares the answers of messages sent in the first window of
// the run with those sent in its last window before the deadline.
type opSummary struct {
	n                  int
	firstN, lastN      int
	firstP50, firstP99 time.Duration
	lastP50, lastP99   time.Duration
	p99                time.Duration
}

func (o opSummary) String() string {
	return fmt.Sprintf("%d:first_%d_p50/p99=%v/%v:last_%d_p50/p99=%v/%v:all_p99=%v", o.n, o.firstN, o.firstP50, o.firstP99,
		o.lastN, o.lastP50, o.lastP99, o.p99)
}

func (s *opStats) summary(start, deadline time.Time) opSummary {
	s.mu.Lock()
	defer s.mu.Unlock()
	end := deadline.Sub(start)
	var first, last, all latencyHistogram
	for _, sample := range s.samples {
		all.add(sample.latency)
		if sample.at < *grieferWindow {
			first.add(sample.latency)
		}
		if sample.at >= end-*grieferWindow && sample.at < end {
			last.add(sample.latency)
		}
	}
	return opSummary{n: len(s.samples), firstN: int(first.n), lastN: int(last.n),
		firstP50: first.quantile(0.5, 0), firstP99: first.quantile(0.99, 0),
		lastP50: last.quantile(0.5, 0), lastP99: last.quantile(0.99, 0), p99: all.quantile(0.99, 0)}
}

// ---- The griefer's client

// griefClient is a joined player whose every server event goes to onEvent.
type griefClient struct {
	conn    quic.Connection
	player  uint64
	joined  chan uint64
	onEvent func(ServerEvent)
	nextID  uint64
	// key is the player's identity key, made at its first join; a client
	// given one joins as that player again.
	key ed25519.PrivateKey
}

func dialGriefer(addr, name string, onEvent func(ServerEvent)) (*griefClient, error) {
	conn, err := Dial(addr, ClientConfig(), gameALPN)
	if err != nil {
		return nil, fmt.Errorf("%s: %w", name, err)
	}
	c := &griefClient{conn: conn, joined: make(chan uint64, 1), onEvent: onEvent}
	go c.acceptEvents()
	if err := c.join(name); err != nil {
		_ = conn.CloseWithError(0, "")
		return nil, fmt.Errorf("%s: %w", name, err)
	}
	return c, nil
}

func (c *griefClient) close() { _ = c.conn.CloseWithError(0, "") }

func (c *griefClient) acceptEvents() {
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
			ev, err := decodeEvent(body)
			if err != nil {
				return
			}
			if ev.Kind == evIdentityAccepted {
				select {
				case c.joined <- ev.Player():
				default:
				}
			}
			if c.onEvent != nil {
				c.onEvent(ev)
			}
		}()
	}
}

func (c *griefClient) join(name string) error {
	if c.key == nil {
		c.key = newGrieferKey()
	}
	key := c.key
	answer, err := Exchange(c.conn, requestMessage(1, requestIdentityChallenge))
	if err != nil {
		return err
	}
	resp, err := decodeResponse(answer)
	if err != nil || resp.Kind != responseIdentityChallenge {
		return fmt.Errorf("challenge answered % x (%v)", answer, err)
	}
	if answer, err = Exchange(c.conn, connectLocalMessage(key, resp.Payload, name)); err != nil || string(answer) != okAck {
		return fmt.Errorf("proof answered %q (%v)", answer, err)
	}
	select {
	case c.player = <-c.joined:
		return nil
	case <-time.After(30 * time.Second):
		return fmt.Errorf("no identity accepted event")
	}
}

// exchange sends one message on its own stream and reads the whole answer,
// waiting longer than the tests do: a griefer's answers may queue behind
// seconds of saves. The latency runs from asking for the stream.
func (c *griefClient) exchange(message []byte) ([]byte, time.Time, time.Duration, error) {
	started := time.Now()
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	stream, err := c.conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, started, 0, err
	}
	_ = stream.SetDeadline(time.Now().Add(60 * time.Second))
	if _, err := stream.Write(message); err != nil {
		return nil, started, 0, err
	}
	if err := stream.Close(); err != nil {
		return nil, started, 0, err
	}
	answer, err := io.ReadAll(stream)
	return answer, started, time.Since(started), err
}

// send sends a message answered by an acknowledgement line, times it into
// g.acks, and says whether it was accepted; an unanswered message is
// counted as such and reported as an error.
func (g *grieferRun) send(c *griefClient, what string, message []byte) (bool, error) {
	answer, started, latency, err := c.exchange(message)
	if err != nil {
		g.acks.count(what + " unanswered")
		return false, err
	}
	g.acks.add(started, g.start, latency)
	switch string(answer) {
	case okAck:
		g.acks.count(what + " accepted")
		return true, nil
	case errorAck:
		g.acks.count(what + " refused")
		return false, nil
	default:
		g.acks.count(what + " answered oddly")
		return false, nil
	}
}

// request sends a request, times it into g.acks and decodes its response;
// a Rejected response is counted by its status byte and returned as any
// other.
func (g *grieferRun) request(c *griefClient, kind byte, payload []byte) (ServerResponse, time.Duration, error) {
	id := atomic.AddUint64(&c.nextID, 1) + 1
	answer, started, latency, err := c.exchange(append(requestMessage(id, kind), payload...))
	if err != nil {
		g.acks.count("unanswered")
		return ServerResponse{}, 0, err
	}
	g.acks.add(started, g.start, latency)
	resp, err := decodeResponse(answer)
	if err != nil {
		g.acks.count("undecodable answer")
		return resp, latency, nil
	}
	if resp.Kind == responseRejected {
		status, _, _ := resp.Rejection()
		g.acks.count(fmt.Sprintf("rejected (status %d)", status))
	}
	return resp, latency, nil
}

// griefer joins the griefing player, outside the honest tally.
func (g *grieferRun) griefer(name string, onEvent func(ServerEvent)) (*griefClient, error) {
	return dialGriefer(g.server.addr, name, onEvent)
}

// pipeline runs `workers` loops until the deadline, each sending one
// message and waiting for its answer before the next; step gets a number
// unique across the workers and returns false to stop its loop.
func (g *grieferRun) pipeline(c *griefClient, workers int, step func(worker int, i int) bool) {
	var next int64 = -1
	var wg sync.WaitGroup
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			for time.Now().Before(g.deadline) && c.conn.Context().Err() == nil {
				if !step(w, int(atomic.AddInt64(&next, 1))) {
					return
				}
			}
		}(w)
	}
	wg.Wait()
}

func (g *grieferRun) clientState(c *griefClient) string {
	if c.conn.Context().Err() != nil {
		return "; the server closed the griefer"
	}
	return ""
}

// ---- Wire helpers

func interiorCell(form uint32) CellID { return CellID{FormID: form} }

func cellMessage(kind byte, player uint64, cell CellID, withSync bool) []byte {
	w := newMessage(reliableMagic, kind).u64(player).cell(cell)
	if kind == msgUnloadSimulationCell {
		return w.b
	}
	if !withSync {
		return w.u8(0).b
	}
	w.u8(1)
	if cell.Exterior {
		return w.syncExterior(griefPlugin, cell).b
	}
	return w.syncInterior(griefPlugin, cell.FormID).b
}

// enterPrivateCell puts the griefer alone in an interior cell of its own,
// named portably, so that it simulates the cell.
func (g *grieferRun) enterPrivateCell(c *griefClient, form uint32) error {
	answer, _, _, err := c.exchange(cellMessage(msgEnterCell, c.player, interiorCell(form), true))
	if err != nil || string(answer) != okAck {
		return fmt.Errorf("entering cell %#x answered %q (%v)", form, answer, err)
	}
	return nil
}

// containerStack is one stack of an item without mods.
func containerStack(w *wireWriter, item uint32) *wireWriter {
	return w.str(griefPlugin).u32(item).u16(0)
}

// transactionStatus names a container transaction's answer.
func transactionStatus(resp ServerResponse) string {
	if resp.Kind != responseContainerTransaction || len(resp.Payload) < 9 {
		return fmt.Sprintf("response kind %d", resp.Kind)
	}
	names := map[byte]string{1: "committed", 2: "stale revision", 3: "zero count", 4: "insufficient count", 5: "count overflow"}
	name, ok := names[resp.Payload[8]]
	if !ok {
		name = fmt.Sprintf("status %d", resp.Payload[8])
	}
	return name
}

// ---- 1. Containers without end

// griefContainers: a player in no cell puts one item into container after
// container it makes up, half of them runtime containers under ids the
// server never handed out, half placed references in cells nobody knows.
func griefContainers(g *grieferRun) (string, error) {
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	g.pipeline(c, *grieferWorkers, func(_ int, i int) bool {
		container := (&wireWriter{}).u8(containerRuntimeRef).u64(1<<40 + uint64(i)).b
		if i%2 == 1 {
			container = (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC000, 0x100000+uint32(i))).b
		}
		put := (&wireWriter{}).u64(uint64(i) + 1).raw(container).u64(0).u8(transferPut)
		resp, _, err := g.request(c, requestContainerTransaction, containerStack(put, 0xF00D).u32(1).b)
		if err == nil && resp.Kind == responseContainerTransaction {
			g.acks.count(transactionStatus(resp))
		}
		return err == nil
	})
	return fmt.Sprintf("made-up containers, one put each: %s%s", g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- 2. Weather and time of made-up interiors

// griefEnvironment: a player loads made-up interior cells one after
// another; it becomes each one's weather simulator, reports one snapshot in
// it and unloads it again.
func griefEnvironment(g *grieferRun) (string, error) {
	var mu sync.Mutex
	leases := map[uint32]chan uint64{}
	onEvent := func(ev ServerEvent) {
		if ev.Kind != evEnvironmentAssigned {
			return
		}
		r := &wireReader{b: ev.Payload}
		if r.u8() != 3 || r.u8() != cellKindInterior {
			return
		}
		_ = r.str()
		form := r.u32()
		_ = r.u64() // simulator
		epoch := r.u64()
		if r.err != nil {
			return
		}
		mu.Lock()
		ch := leases[form]
		mu.Unlock()
		if ch != nil {
			select {
			case ch <- epoch:
			default:
			}
		}
	}
	c, err := g.griefer("griefer", onEvent)
	if err != nil {
		return "", err
	}
	defer c.close()
	// Three messages a cell, each waiting for its answer: a few workers
	// keep as many in flight as the other griefers.
	g.pipeline(c, max(1, *grieferWorkers/4), func(_ int, i int) bool {
		form := 0x200000 + uint32(i)
		cell := interiorCell(form)
		ch := make(chan uint64, 1)
		mu.Lock()
		leases[form] = ch
		mu.Unlock()
		defer func() { mu.Lock(); delete(leases, form); mu.Unlock() }()
		loaded, err := g.send(c, "load", cellMessage(msgLoadSimulationCell, c.player, cell, true))
		if err != nil {
			return false
		}
		if loaded {
			var epoch uint64
			select {
			case epoch = <-ch:
			case <-time.After(time.Second):
				g.acks.count("no lease within 1 s")
			}
			if epoch != 0 {
				w := newMessage(reliableMagic, msgReportEnvironmentSnapshot).u8(3).syncInterior(griefPlugin, form)
				w.u64(epoch).u64(1).f32(1.5).f32(20).u8(0).u8(1).str(griefPlugin).u32(0x81A).u8(0).f32(0)
				if _, err := g.send(c, "snapshot", w.b); err != nil {
					return false
				}
			}
		}
		_, err = g.send(c, "unload", cellMessage(msgUnloadSimulationCell, c.player, cell, false))
		return err == nil
	})
	return fmt.Sprintf("made-up interiors: %s%s", g.acks.outcomesText(), g.clientState(c)), nil
}

func max(a, b int) int {
	if a > b {
		return a
	}
	return b
}

// ---- 3. Cells named by clients

// griefCells: the griefer stands in a cell of its own with one watcher,
// carries an object there and sends its held-object datagram 20 times a
// second, timed to the watcher, while it names new exterior cells as fast
// as it can, each loaded as a simulation cell and unloaded again. One cell
// of that worldspace stays loaded throughout, so its weather lease does
// not change hands with every unload.
func griefCells(g *grieferRun) (string, error) {
	const room = 0x7301
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	watcher, err := g.griefer("watcher", nil)
	if err != nil {
		return "", err
	}
	defer watcher.close()
	for _, p := range []*griefClient{c, watcher} {
		if err := g.enterPrivateCell(p, room); err != nil {
			return "", err
		}
	}
	worldspace := uint32(0x3D)
	anchor := CellID{Exterior: true, FormID: worldspace, GridX: 0x7FFF, GridY: 0x7FFF}
	if ok, err := g.send(c, "load", cellMessage(msgLoadSimulationCell, c.player, anchor, true)); err != nil || !ok {
		return "", fmt.Errorf("loading the anchor cell: accepted %v (%v)", ok, err)
	}
	crate := placedReference(griefPlugin, 0xC0, room)
	grab := newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(crate).vec3(Vec3{1, 2, 3}).vec3(Vec3{}).b
	if ok, err := g.send(c, "grab", grab); err != nil || !ok {
		return "", fmt.Errorf("grabbing the crate: accepted %v (%v)", ok, err)
	}

	// The setup is not the griefer's steady work. The watcher times each
	// carried movement from its send.
	g.acks = &opStats{}
	g.probe, g.probeName = &opStats{}, "held-object datagram"
	sends := int(*grieferSeconds*20) + 20
	sentAt := make([]int64, sends+1)
	seqOffset := 7 + 8 + len(crate)
	var received int64
	go func() {
		for {
			data, err := watcher.conn.ReceiveMessage()
			if err != nil {
				return
			}
			if len(data) < seqOffset+4 || data[6] != datagramHeldObjectMoved {
				continue
			}
			seq := int(binary.LittleEndian.Uint32(data[seqOffset:]))
			if seq < 1 || seq > sends {
				continue
			}
			if at := atomic.LoadInt64(&sentAt[seq]); at != 0 {
				atomic.AddInt64(&received, 1)
				g.probe.add(g.start.Add(time.Duration(at)), g.start, time.Since(g.start.Add(time.Duration(at))))
			}
		}
	}()
	carried := make(chan int)
	go func() {
		ticker := time.NewTicker(50 * time.Millisecond)
		defer ticker.Stop()
		seq := 1
		for ; seq <= sends && time.Now().Before(g.deadline); seq++ {
			atomic.StoreInt64(&sentAt[seq], int64(time.Since(g.start)))
			if c.conn.SendMessage(heldObjectMovedDatagram(c.player, crate, uint32(seq), Vec3{float32(seq), 2, 3})) != nil {
				break
			}
			<-ticker.C
		}
		carried <- seq - 1
	}()

	g.pipeline(c, *grieferWorkers, func(_ int, i int) bool {
		cell := CellID{Exterior: true, FormID: worldspace, GridX: int16(i%4000 - 2000), GridY: int16(i/4000 - 2000)}
		if _, err := g.send(c, "load", cellMessage(msgLoadSimulationCell, c.player, cell, true)); err != nil {
			return false
		}
		_, err := g.send(c, "unload", cellMessage(msgUnloadSimulationCell, c.player, cell, false))
		return err == nil
	})
	sent := <-carried
	time.Sleep(500 * time.Millisecond)
	return fmt.Sprintf("cells named: %s; held-object datagrams received %d of %d%s", g.acks.outcomesText(),
		atomic.LoadInt64(&received), sent, g.clientState(c)), nil
}

// ---- 4. Created actors

// griefActors: the simulator of a cell of its own asks for actor after
// actor, each under a fresh operation id.
func griefActors(g *grieferRun) (string, error) {
	const room = 0x7401
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	if err := g.enterPrivateCell(c, room); err != nil {
		return "", err
	}
	g.pipeline(c, *grieferWorkers, func(_ int, i int) bool {
		w := (&wireWriter{}).u64(uint64(i)+1).str(griefPlugin).u32(0xA0).syncInterior(griefPlugin, room)
		resp, _, err := g.request(c, requestCreateActor, w.vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b)
		if err == nil && resp.Kind == responseCreatedReference && len(resp.Payload) > 8 {
			switch resp.Payload[8] {
			case outcomeCreated:
				g.acks.count("created")
			case outcomeReplayed:
				g.acks.count("replayed")
			}
		}
		return err == nil
	})
	return fmt.Sprintf("actors asked for: %s%s", g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- 5. Moved references

// griefMovedReferences: the griefer grabs and releases reference after
// forged reference in its own cell, each moved into the cell it stands in.
// Afterwards an honest player carries a real object out of the griefer's
// cell into its own and reports it opened there: the report is accepted
// only if the server still tracks where a moved reference is.
func griefMovedReferences(g *grieferRun) (string, error) {
	const room, otherRoom = 0x7501, 0x7502
	var grabRefused int64
	c, err := g.griefer("griefer", func(ev ServerEvent) {
		if ev.Kind == evHeldObjectGrabRejected {
			atomic.AddInt64(&grabRefused, 1)
		}
	})
	if err != nil {
		return "", err
	}
	defer c.close()
	if err := g.enterPrivateCell(c, room); err != nil {
		return "", err
	}
	// A player may hold sixteen objects at once.
	workers := *grieferWorkers
	if workers > 16 {
		workers = 16
	}
	g.pipeline(c, workers, func(_ int, i int) bool {
		reference := placedReference(griefPlugin, 0x100000+uint32(i), room)
		at := Vec3{float32(i % 100), 1, 1}
		if _, err := g.send(c, "grab", newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(reference).vec3(at).vec3(Vec3{}).b); err != nil {
			return false
		}
		release := newMessage(reliableMagic, msgReportHeldObjectReleased).raw(reference).vec3(at).vec3(Vec3{}).vec3(Vec3{}).b
		_, err := g.send(c, "release", release)
		return err == nil
	})
	tracked, err := honestMoveTracked(g, room, otherRoom)
	if err != nil {
		return "", err
	}
	return fmt.Sprintf("forged references: %s; grabs refused by event %d; afterwards an honest moved reference %s%s",
		g.acks.outcomesText(), atomic.LoadInt64(&grabRefused), tracked, g.clientState(c)), nil
}

// honestMoveTracked has a new player pick an object up in `from`, carry it
// into its own cell `to` and report it opened: the report names the
// object's current cell, so it is accepted only when the move was recorded.
// (A grab counts only from the object's own cell.)
func honestMoveTracked(g *grieferRun, from, to uint32) (string, error) {
	p, err := g.griefer("carrier", nil)
	if err != nil {
		return "", err
	}
	defer p.close()
	if err := g.enterPrivateCell(p, from); err != nil {
		return "", err
	}
	chest := placedReference(griefPlugin, 0xBEEF, from)
	answers := []string{}
	for _, m := range [][]byte{
		newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(chest).vec3(Vec3{}).vec3(Vec3{}).b,
		cellMessage(msgEnterCell, p.player, interiorCell(to), true),
		newMessage(reliableMagic, msgReportHeldObjectReleased).raw(chest).vec3(Vec3{}).vec3(Vec3{}).vec3(Vec3{}).b,
		newMessage(reliableMagic, msgReportWorldMutation).raw(openStateMutation(griefPlugin, from, 0xBEEF, true)).u64(0).b,
	} {
		answer, _, _, err := p.exchange(m)
		if err != nil {
			return "", fmt.Errorf("carrier: %w", err)
		}
		answers = append(answers, string(answer))
	}
	if answers[3] == okAck {
		return "is still tracked", nil
	}
	return "is no longer tracked (its report was refused)", nil
}

// ---- 6. Seat claims

// griefSeats: the griefer sits on one made-up seat after another; each
// claim stands it up from the seat before.
func griefSeats(g *grieferRun) (string, error) {
	const room = 0x7601
	var refused int64
	c, err := g.griefer("griefer", func(ev ServerEvent) {
		if ev.Kind == evFurnitureClaimRejected {
			atomic.AddInt64(&refused, 1)
		}
	})
	if err != nil {
		return "", err
	}
	defer c.close()
	if err := g.enterPrivateCell(c, room); err != nil {
		return "", err
	}
	g.pipeline(c, *grieferWorkers, func(_ int, i int) bool {
		seat := newMessage(reliableMagic, msgClaimFurniture).raw(placedReference(griefPlugin, 0x200000+uint32(i), room)).u32(1).b
		_, err := g.send(c, "claim", seat)
		return err == nil
	})
	return fmt.Sprintf("seats: %s; claims refused by event %d%s", g.acks.outcomesText(), atomic.LoadInt64(&refused), g.clientState(c)), nil
}

// ---- 7. Remembered answers

// griefAnswers: the griefer seeds a big container in its own cell, then
// sends transactions under fresh operation ids: one worker puts and takes
// an item, each committed (and saved), timed as the probe; the others
// name a revision the container never had, answered StaleRevision. Every
// answer, whatever its status, is remembered with the whole snapshot.
func griefAnswers(g *grieferRun) (string, error) {
	const room = 0x7701
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	if err := g.enterPrivateCell(c, room); err != nil {
		return "", err
	}
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(griefPlugin, 0xC1, room)).b
	seed := bigContainerSeed(chest)
	seeded, _, err := g.request(c, requestSeedContainerSnapshot, seed)
	if err != nil {
		return "", fmt.Errorf("seeding: %w", err)
	}
	seedNote := fmt.Sprintf("seeded %d stacks (%s)", *grieferEntries, byteSize(int64(len(seed))))
	if seeded.Kind != responseSeedContainerSnapshot || len(seeded.Payload) < 1 || seeded.Payload[0] != seedAccepted {
		seedNote = fmt.Sprintf("seeding %d stacks answered kind %d % x", *grieferEntries, seeded.Kind, seeded.Payload[:min(len(seeded.Payload), 1)])
	}
	g.acks = &opStats{} // the seeding is not the griefer's steady work
	g.probe, g.probeName = &opStats{}, "committed transaction"
	var next uint64
	revision := uint64(1)
	g.pipeline(c, *grieferWorkers, func(worker int, _ int) bool {
		operation := atomic.AddUint64(&next, 1)
		expected, direction := uint64(1)<<40, byte(transferPut)
		if worker == 0 {
			expected = revision
			if revision%2 == 0 {
				direction = transferTake
			}
		}
		w := (&wireWriter{}).u64(operation).raw(chest).u64(expected).u8(direction)
		resp, latency, err := g.request(c, requestContainerTransaction, containerStack(w, 0x1).u32(1).b)
		if err != nil {
			return false
		}
		status := transactionStatus(resp)
		if resp.Kind == responseContainerTransaction {
			g.acks.count(status)
		}
		if next := transactionRevision(resp, chest); worker == 0 && next != 0 {
			revision = next
			if status == "committed" {
				g.probe.add(time.Now().Add(-latency), g.start, latency)
			}
		}
		return true
	})
	return fmt.Sprintf("%s; transactions: %s%s", seedNote, g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- 8. One full save per change

// griefDoor: the griefer toggles a door of its own cell `rate` times a
// second, each report on its own stream without waiting for the answers
// (at most 4,096 outstanding; a report due while that many wait is not
// sent). Every accepted report asks for a save.
func griefDoor(g *grieferRun, rate int) (string, error) {
	const room = 0x7801
	c, err := g.griefer("griefer", nil)
	if err != nil {
		return "", err
	}
	defer c.close()
	if err := g.enterPrivateCell(c, room); err != nil {
		return "", err
	}
	const outstandingLimit = 4096
	slots := make(chan struct{}, outstandingLimit)
	var sent, skipped int64
	var wg sync.WaitGroup
	interval := time.Second / time.Duration(rate)
	for k := 0; ; k++ {
		due := g.start.Add(time.Duration(k) * interval)
		if !due.Before(g.deadline) || c.conn.Context().Err() != nil {
			break
		}
		time.Sleep(time.Until(due))
		select {
		case slots <- struct{}{}:
		default:
			skipped++
			continue
		}
		sent++
		wg.Add(1)
		go func(k int) {
			defer wg.Done()
			defer func() { <-slots }()
			report := newMessage(reliableMagic, msgReportWorldMutation).raw(openStateMutation(griefPlugin, room, 0xD00, k%2 == 0)).u64(0).b
			_, _ = g.send(c, "report", report)
		}(k)
	}
	waited := make(chan struct{})
	go func() { wg.Wait(); close(waited) }()
	select {
	case <-waited:
	case <-time.After(*grieferDrain):
	}
	answered := int64(g.acks.summary(g.start, g.deadline).n)
	return fmt.Sprintf("door toggles at %d/s: %d sent, %d due while %d waited (not sent), %d unanswered %v after the run; %s%s",
		rate, sent, skipped, outstandingLimit, sent-answered, *grieferDrain, g.acks.outcomesText(), g.clientState(c)), nil
}

// ---- Choosing scenarios

// grieferByName finds a griefer scenario; "griefers" names them all.
func grieferByName(name string) []grieferScenario {
	if name == "griefers" {
		return grieferCatalogue
	}
	for _, s := range grieferCatalogue {
		if s.name == name {
			return []grieferScenario{s}
		}
	}
	return nil
}

func newGrieferKey() ed25519.PrivateKey {
	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		panic(err)
	}
	return key
}
