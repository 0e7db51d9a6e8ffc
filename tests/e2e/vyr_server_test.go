// The vyr-server program as operators and clients meet it: start-up and its
// failures, the connection roads chosen by ALPN, and the server-browser
// query service.
package e2e

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"fmt"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// The transport threads of the servers the tests start (see
// withTransportThreads).
var e2eTransportThreads = 1

// A configuration for tests: loopback, no backend, the log file inside the
// test's directory, e2eTransportThreads transport threads. `extra` is
// appended as further TOML sections.
func testConfig(extra string) string {
	return fmt.Sprintf("[network]\ntransport_threads = %d\n\n", e2eTransportThreads) + `[server]
bind_addr = "127.0.0.1:0"

[logging]
file_path = "logs/vyr-server.log"

[identity]
backend_url = ""

[registry]
announce = false
base_url = ""
token = ""
` + extra
}

// VyrServer starts vyr-server in a fresh directory holding `config` as
// vyr-server.toml (none when empty) and waits for its listening line.
func StartVyrServer(t *testing.T, config string, args ...string) (*Server, string) {
	t.Helper()
	dir := t.TempDir()
	s := launchVyrServer(t, dir, config, args...)
	listening := s.WaitLogWithin("vyr server listening", startupLimit)
	s.Addr = logField(listening, "addr")
	if s.Addr == "" {
		t.Fatalf("no addr in %q", listening)
	}
	return s, dir
}

func launchVyrServer(t *testing.T, dir, config string, args ...string) *Server {
	t.Helper()
	if *vyrServerPath == "" {
		t.Fatal("no -vyr-server given")
	}
	if config != "" {
		if err := os.WriteFile(filepath.Join(dir, "vyr-server.toml"), []byte(config), 0o644); err != nil {
			t.Fatal(err)
		}
	}
	cmd := exec.Command(*vyrServerPath, args...)
	cmd.Dir = dir
	cmd.Env = append(filteredEnv("VYR_CONFIG", "VYR_REGISTRY_TOKEN_FILE", "VYR_LOG"), "NO_COLOR=1")
	s := launch(t, cmd)
	s.kill = true
	t.Cleanup(s.Stop)
	return s
}

func filteredEnv(drop ...string) []string {
	var env []string
	for _, kv := range os.Environ() {
		keep := true
		for _, name := range drop {
			if strings.HasPrefix(kv, name+"=") {
				keep = false
			}
		}
		if keep {
			env = append(env, kv)
		}
	}
	return env
}

// WaitLog waits for a log line with this message and returns it.
func (s *Server) WaitLog(message string) string {
	s.t.Helper()
	return s.WaitLogWithin(message, 30*time.Second)
}

// startupLimit is how long a server may take to start listening: a Debug
// build with sanitizers, started while the other tests run in parallel, can
// take several seconds before its first line on a loaded machine.
const startupLimit = 30 * time.Second

func (s *Server) WaitLogWithin(message string, limit time.Duration) string {
	s.t.Helper()
	deadline := time.After(limit)
	for {
		select {
		case line, ok := <-s.lines:
			if !ok {
				s.t.Fatalf("server output ended while waiting for %q; output:\n%s", message, s.Output())
			}
			if logMessage(line) == message {
				return line
			}
		case <-deadline:
			s.t.Fatalf("no log line %q within %v; output so far:\n%s", message, limit, s.Output())
		}
	}
}

// logMessage is the message of a log line: after "target: " and up to the
// first field.
func logMessage(line string) string {
	colon := strings.Index(line, ": ")
	if colon < 0 {
		return ""
	}
	rest := line[colon+2:]
	// Messages hold no '=', so the message ends before the first field name.
	if eq := strings.Index(rest, "="); eq >= 0 {
		if space := strings.LastIndex(rest[:eq], " "); space >= 0 {
			return rest[:space]
		}
	}
	return rest
}

// logField is the value of a field whose value holds no space.
func logField(line, name string) string {
	i := strings.Index(line, " "+name+"=")
	if i < 0 {
		return ""
	}
	value := line[i+len(name)+2:]
	if j := strings.Index(value, " "); j >= 0 {
		value = value[:j]
	}
	return value
}

// Logged returns the first line so far with this message.
func (s *Server) Logged(message string) string {
	s.t.Helper()
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, line := range s.seen {
		if logMessage(line) == message {
			return line
		}
	}
	s.t.Fatalf("no log line %q so far", message)
	return ""
}

// Waits for the process to exit on its own and returns its status.
func (s *Server) ExitCode(limit time.Duration) int {
	s.t.Helper()
	exited := make(chan error, 1)
	go func() { <-s.done; exited <- s.cmd.Wait() }()
	select {
	case <-exited:
		return s.cmd.ProcessState.ExitCode()
	case <-time.After(limit):
		s.t.Fatalf("server still running\n%s", s.Output())
		return -1
	}
}

func (s *Server) Stderr() string {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.stderr.String()
}

func TestVyrStartupLogsInOrderAndWritesTheDefaultFile(t *testing.T) {
	dir := t.TempDir()
	s := launchVyrServer(t, dir, "", "127.0.0.1:0")
	s.WaitLogWithin("vyr server listening", startupLimit)
	want := []string{
		"server file logging enabled",
		"no config file found; wrote a documented one with the default settings. Edit it and restart to change them",
		"effective server configuration",
		"server save game not found; starting with empty save",
		"server identity created",
		"vyr server listening",
	}
	s.mu.Lock()
	seen := append([]string(nil), s.seen...)
	s.mu.Unlock()
	next := 0
	for _, line := range seen {
		if next < len(want) && logMessage(line) == want[next] {
			next++
		}
	}
	if next != len(want) {
		t.Fatalf("missing %q in order; output:\n%s", want[next], strings.Join(seen, "\n"))
	}
	for _, line := range seen {
		switch logMessage(line) {
		case "effective server configuration":
			if logField(line, "save_game_path") != `"state/server-save.vyrg"` || logField(line, "bind_addr") != "127.0.0.1:0" {
				t.Errorf("effective configuration: %s", line)
			}
		case "vyr server listening":
			if logField(line, "protocol_version") != "62" || logField(line, "query_protocol_version") != "1" ||
				logField(line, "query_enabled") != "true" || strings.HasSuffix(logField(line, "addr"), ":0") {
				t.Errorf("listening: %s", line)
			}
		}
	}
	// The save file's lock is held from start-up; the save file itself
	// waits for the first save.
	for _, name := range []string{"vyr-server.toml", "server_identity", ".logs/vyr-server.log", "state/server-save.vyrg.lock"} {
		if _, err := os.Stat(filepath.Join(dir, name)); err != nil {
			t.Errorf("%s: %v", name, err)
		}
	}
	if info, err := os.Stat(filepath.Join(dir, "state", "server-save.vyrg")); err == nil {
		t.Errorf("nothing was saved, yet %s exists (%v)", "state/server-save.vyrg", info.Mode())
	}
}

// Start-up refusals hold at every thread count: the transport threads'
// sockets share the port, and a second server must not join them. 0 is the
// default, one thread fewer than the cores.
var startupThreadCounts = []int{1, 4, 0}

// forEachThreadCount runs a scenario whose servers start with each of
// startupThreadCounts.
func forEachThreadCount(t *testing.T, scenario func(*testing.T)) {
	for _, threads := range startupThreadCounts {
		t.Run(fmt.Sprintf("%d transport threads", threads), func(t *testing.T) {
			withTransportThreads(t, threads, scenario)
		})
	}
}

func TestVyrStartupFailuresEndWithAnErrorChain(t *testing.T) {
	forEachThreadCount(t, testStartupFailures)
}

func testStartupFailures(t *testing.T) {
	cases := []struct {
		name   string
		config string
		args   []string
		setup  func(dir string)
		stderr string // the start of standard error
	}{
		{"unknown key", testConfig("[query]\nbogus = 1\n"), nil, nil,
			"Error: loading server config\n\nCaused by:\n    failed to parse config file vyr-server.toml: "},
		{"host name", testConfig(""), []string{"localhost:27015"}, nil,
			"Error: server bind address must be host:port\n\nCaused by:\n    invalid socket address syntax\n"},
		{"plain-text admin password", testConfig("[admin]\npassword_hash = \"hunter2\"\n"), nil, nil,
			"Error: reading the [admin] section\n\nCaused by:\n    [admin] password_hash is not a readable Argon2 hash ("},
		{"admin by account", testConfig("[admin]\naccount_ids = [\"a\"]\n"), nil, nil,
			"Error: reading the [admin] section\n\nCaused by:\n    [admin] account_ids names 1 account(s)"},
		{"malformed save", testConfig(""), nil, func(dir string) {
			_ = os.MkdirAll(filepath.Join(dir, "state"), 0o755)
			_ = os.WriteFile(filepath.Join(dir, "state", "server-save.vyrg"), []byte("VYRG"), 0o644)
		}, "Error: decoding server save state/server-save.vyrg\n\nCaused by:\n    server save game is too short\n"},
		{"unreadable save", testConfig(""), nil, func(dir string) {
			_ = os.MkdirAll(filepath.Join(dir, "state", "server-save.vyrg"), 0o755)
		}, "Error: reading server save state/server-save.vyrg\n\nCaused by:\n    "},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			dir := t.TempDir()
			if c.setup != nil {
				c.setup(dir)
			}
			s := launchVyrServer(t, dir, c.config, c.args...)
			if code := s.ExitCode(startupLimit); code != 1 {
				t.Fatalf("exit status %d\n%s", code, s.Output())
			}
			if got := s.Stderr(); !strings.HasPrefix(got, c.stderr) {
				t.Fatalf("standard error %q, want it to start with %q", got, c.stderr)
			}
		})
	}
}

// A second server on the address of a running one is refused, whatever
// either's thread count (the second runs at the current count, the first at
// each), and the first keeps its players.
func TestVyrSecondServerOnAHeldAddressIsRefused(t *testing.T) {
	forEachThreadCount(t, testSecondServerOnAHeldAddress)
}

func testSecondServerOnAHeldAddress(t *testing.T) {
	for _, firstThreads := range startupThreadCounts {
		t.Run(fmt.Sprintf("port in use by a server on %d threads", firstThreads), func(t *testing.T) {
			threads := e2eTransportThreads
			var first *Server
			withTransportThreads(t, firstThreads, func(t *testing.T) { first = startGameServer(t, 0) })
			alice := DialGame(t, first.Addr, newKey(t))
			aliceID := alice.Join("alice")

			s := launchVyrServer(t, t.TempDir(), testConfig(""), first.Addr)
			if code := s.ExitCode(startupLimit); code != 1 {
				t.Fatalf("second server on %d threads: exit status %d\n%s", threads, code, s.Output())
			}
			// The operating system's text alone, no context line.
			if got := s.Stderr(); got != "Error: Address already in use\n" {
				t.Fatalf("standard error %q", got)
			}
			// New players, each from a port of its own (spread over the
			// first server's sockets), reach the first server, and Alice's
			// connection still carries its events.
			for i := 0; i < 4; i++ {
				bob := DialGame(t, first.Addr, newKey(t))
				bobID := bob.Join(fmt.Sprintf("bob%d", i))
				alice.WaitEvent(evPlayerJoined, func(ev ServerEvent) bool { return ev.Player() == bobID })
				if bobID == aliceID {
					t.Fatalf("player id %d given twice", bobID)
				}
			}
		})
	}
}

// A second server on the save file (or legacy snapshot) of a running one is
// refused, naming the file; the hold ends with the first server's process.
func TestVyrSecondServerOnAHeldSaveFileIsRefused(t *testing.T) {
	forEachThreadCount(t, testSecondServerOnAHeldSaveFile)
}

func testSecondServerOnAHeldSaveFile(t *testing.T) {
	cases := []struct {
		name, extra, file string
	}{
		{"save file", "", "server save state/server-save.vyrg"},
		{"legacy snapshot", "[persistence]\nsave_game_path = \"\"\nworld_snapshot_path = \"world.bin\"\n",
			"world mutation snapshot world.bin"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			first, dir := StartVyrServer(t, testConfig(c.extra), "127.0.0.1:0")
			lockFile := strings.Fields(c.file)[len(strings.Fields(c.file))-1] + ".lock"
			s := launchVyrServer(t, dir, "", "127.0.0.1:0")
			if code := s.ExitCode(startupLimit); code != 1 {
				t.Fatalf("exit status %d\n%s", code, s.Output())
			}
			want := "Error: another server holds " + c.file + "\n\nCaused by:\n    " + lockFile +
				" is locked by another process\n"
			if got := s.Stderr(); got != want {
				t.Fatalf("standard error %q, want %q", got, want)
			}
			// A kill ends the hold: the restart is not refused.
			first.Stop()
			restarted := launchVyrServer(t, dir, "", "127.0.0.1:0")
			restarted.WaitLogWithin("vyr server listening", startupLimit)
		})
	}
}

// A complete reliable message: header "VYRR", protocol version 62, kind 23
// (LeaveParty, which carries no fields).
const leavePartyMessage = "VYRR\x3e\x00\x17"

func TestVyrAlpnChoosesTheRoad(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig(""), "127.0.0.1:0")

	game := MustDial(t, s.Addr, gameALPN, queryALPN)
	if got := game.ConnectionState().TLS.NegotiatedProtocol; got != gameALPN {
		t.Fatalf("negotiated %q", got)
	}
	connected := s.WaitLog("client connected")
	if logField(connected, "connection_id") != "1" || logField(connected, "protocol_version") != "62" {
		t.Errorf("connected line: %s", connected)
	}
	// A game message before any identity proof is refused.
	if got := MustExchange(t, game, leavePartyMessage); got != "vyr/1 error\n" {
		t.Errorf("game stream answered %q", got)
	}
	_ = game.CloseWithError(0, "bye")
	s.WaitLog("cleanup skipped for unregistered connection")
	disconnected := s.WaitLog("client disconnected")
	if logField(disconnected, "connection_id") != "1" {
		t.Errorf("disconnected line: %s", disconnected)
	}

	query := MustDial(t, s.Addr, queryALPN)
	if got := query.ConnectionState().TLS.NegotiatedProtocol; got != queryALPN {
		t.Fatalf("negotiated %q", got)
	}
	if line := s.WaitLog("query connection"); logField(line, "connection_id") != "2" {
		t.Errorf("query line: %s", line)
	}

	_, err := Dial(s.Addr, ClientConfig(), "other/1")
	var transportErr *quic.TransportError
	if !errors.As(err, &transportErr) || transportErr.ErrorCode != 0x178 {
		t.Fatalf("dial error %v, want no_application_protocol", err)
	}
	if line := s.WaitLog("failed to establish incoming connection"); logField(line, "connection_id") != "3" {
		t.Errorf("handshake failure line: %s", line)
	}
	// A refused handshake never reached a road.
	out := s.Output()
	if strings.Count(out, "client connected") != 1 || strings.Count(out, "client disconnected") != 1 {
		t.Errorf("connect and disconnect lines:\n%s", out)
	}
	// The reader either stopped on its own before the end was logged, or was
	// aborted and said nothing.
	if stopped := strings.Index(out, "datagram reader stopped"); stopped > strings.Index(out, "client disconnected") {
		t.Errorf("datagram reader logged after the disconnect:\n%s", out)
	}
}

func TestVyrClientCannotOpenUnidirectionalStreams(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig(""), "127.0.0.1:0")
	conn := MustDial(t, s.Addr, gameALPN)
	// The server grants clients no unidirectional streams. quic-go honours
	// the limit: it refuses to open one, so the stream-limit close the
	// server would send cannot be provoked from this client.
	if _, err := conn.OpenUniStream(); err == nil {
		t.Fatal("client could open a unidirectional stream")
	}
	if got := MustExchange(t, conn, leavePartyMessage); got != "vyr/1 error\n" {
		t.Fatalf("answer %q", got)
	}
}

func TestVyrIdleConnectionTimesOut(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig(""), "127.0.0.1:0")
	// A client that vanishes without a word: its socket is simply closed.
	udp, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	remote, _ := net.ResolveUDPAddr("udp", s.Addr)
	config := ClientConfig()
	config.MaxIdleTimeout = 60 * time.Second // the server's 30 s applies
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialContext(ctx, udp, remote, "localhost", clientTLS(gameALPN), config)
	if err != nil {
		t.Fatal(err)
	}
	s.WaitLog("client connected")
	start := time.Now()
	_ = udp.Close()
	line := s.WaitLogWithin("client connection ended with error", 75*time.Second)
	elapsed := time.Since(start)
	if !strings.Contains(line, "error=timed out") {
		t.Errorf("end line: %s", line)
	}
	if elapsed < 25*time.Second || elapsed > 70*time.Second {
		t.Errorf("dropped after %v, want about 30 s", elapsed)
	}
	s.WaitLog("client disconnected")
	_ = conn.CloseWithError(0, "")
}

// ---- Query frames

const (
	queryFlagIcon  = 1
	queryFlagNames = 2
)

func queryRequest(flags uint32, challenge []byte) []byte {
	var body []byte
	field := func(tag uint16, value []byte) {
		body = binary.LittleEndian.AppendUint16(body, tag)
		body = binary.LittleEndian.AppendUint32(body, uint32(len(value)))
		body = append(body, value...)
	}
	field(1, binary.LittleEndian.AppendUint32(nil, flags))
	if challenge != nil {
		field(3, challenge)
	}
	frame := []byte("VYRQ")
	frame = binary.LittleEndian.AppendUint16(frame, 1)
	frame = append(frame, 1)
	frame = binary.LittleEndian.AppendUint32(frame, uint32(len(body)))
	return append(frame, body...)
}

// queryAnswer holds the fields of an answer frame by tag.
type queryAnswer map[uint16][]byte

func parseQueryAnswer(frame []byte) (queryAnswer, error) {
	if len(frame) < 11 || string(frame[:4]) != "VYRQ" || frame[6] != 0x81 {
		return nil, fmt.Errorf("not an answer frame: % x", frame)
	}
	body := frame[11:]
	if int(binary.LittleEndian.Uint32(frame[7:])) != len(body) {
		return nil, fmt.Errorf("body length mismatch")
	}
	answer := queryAnswer{}
	for len(body) > 0 {
		if len(body) < 6 {
			return nil, fmt.Errorf("truncated field")
		}
		tag := binary.LittleEndian.Uint16(body)
		n := int(binary.LittleEndian.Uint32(body[2:]))
		if n > len(body)-6 {
			return nil, fmt.Errorf("field %d runs past the body", tag)
		}
		answer[tag] = body[6 : 6+n]
		body = body[6+n:]
	}
	return answer, nil
}

func (a queryAnswer) text(tag uint16) string { return string(a[tag]) }

func (a queryAnswer) list(tag uint16) []string {
	b := a[tag]
	if len(b) < 2 {
		return nil
	}
	count := int(binary.LittleEndian.Uint16(b))
	b = b[2:]
	var out []string
	for i := 0; i < count && len(b) >= 2; i++ {
		n := int(binary.LittleEndian.Uint16(b))
		out = append(out, string(b[2:2+n]))
		b = b[2+n:]
	}
	return out
}

func clientTLS(alpn ...string) *tls.Config {
	return &tls.Config{InsecureSkipVerify: true, NextProtos: alpn, ServerName: "localhost"}
}

// runQuery sends one request on a query connection and returns the answer.
func runQuery(t *testing.T, addr string, request []byte) (queryAnswer, quic.Connection) {
	t.Helper()
	conn := MustDial(t, addr, queryALPN)
	frame, err := Exchange(conn, request)
	if err != nil {
		t.Fatalf("query: %v", err)
	}
	answer, err := parseQueryAnswer(frame)
	if err != nil {
		t.Fatal(err)
	}
	return answer, conn
}

// closeOf waits for the server's close of the connection. The limit is a
// guard against a hang, not a measure: a loaded machine may take seconds.
func closeOf(t *testing.T, conn quic.Connection, limit time.Duration) *quic.ApplicationError {
	t.Helper()
	select {
	case <-conn.Context().Done():
	case <-time.After(limit):
		t.Fatalf("connection still open after %v", limit)
	}
	_, err := conn.AcceptStream(context.Background())
	var appErr *quic.ApplicationError
	if !errors.As(err, &appErr) || !appErr.Remote {
		t.Fatalf("connection ended with %v, want the server's application close", err)
	}
	return appErr
}

// closeOfDial dials a connection the server closes as soon as it is
// accepted, and returns that close. The close may arrive before the client's
// handshake completes (the dial then fails with it) or after.
func closeOfDial(t *testing.T, addr string, alpn string) *quic.ApplicationError {
	t.Helper()
	conn, err := Dial(addr, ClientConfig(), alpn)
	if err != nil {
		var appErr *quic.ApplicationError
		if !errors.As(err, &appErr) || !appErr.Remote {
			t.Fatalf("dial: %v, want the server's application close", err)
		}
		return appErr
	}
	t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	return closeOf(t, conn, closeLimit)
}

// closeLimit bounds the wait for a close the server sends at once or after
// its 2 s query deadline: far above either, even on a loaded machine.
const closeLimit = 30 * time.Second

func TestVyrQueryAnswersWithProfileRosterAndSignature(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig(`
[query]
name = "  Night Watch  "
description = "Co-op until dawn"
tags = ["PvE", "pve", "Co-op   Survival!!"]
show_player_names = true
rate_limit_per_10s = 0
`), "127.0.0.1:0")
	created := s.Logged("server identity created")
	challenge := make([]byte, 32)
	_, _ = rand.Read(challenge)

	answer, conn := runQuery(t, s.Addr, queryRequest(queryFlagNames|queryFlagIcon, challenge))
	if answer.text(3) != "Night Watch" || answer.text(4) != "Co-op until dawn" {
		t.Errorf("name %q description %q", answer.text(3), answer.text(4))
	}
	if got := answer.list(13); strings.Join(got, ",") != "pve,co-op-survival" {
		t.Errorf("tags %q", got)
	}
	if answer.text(2) != "0.1.0+protocol62" || binary.LittleEndian.Uint16(answer[1]) != 62 {
		t.Errorf("versions %q %v", answer.text(2), answer[1])
	}
	if binary.LittleEndian.Uint16(answer[6]) != 0 || len(answer.list(12)) != 0 {
		t.Errorf("roster: %d online, names %q", binary.LittleEndian.Uint16(answer[6]), answer.list(12))
	}
	// Local accounts allowed; no icon, not public, not full, no attestation key.
	if flags := binary.LittleEndian.Uint32(answer[9]); flags != 16 {
		t.Errorf("flags %#x", flags)
	}
	if _, ok := answer[11]; ok {
		t.Error("icon bytes without an icon")
	}
	key := answer[16]
	if len(key) != 32 || fmt.Sprintf("%x", key) != logField(created, "public") {
		t.Fatalf("server key %x, identity %s", key, created)
	}
	message := append(append([]byte("vyr/server-identity/v1"), challenge...), key...)
	if !ed25519.Verify(ed25519.PublicKey(key), message, answer[17]) {
		t.Fatal("signature does not verify against the advertised key")
	}
	if ed25519.Verify(ed25519.PublicKey(key), append(append([]byte("vyr/server-identity/v1"), make([]byte, 32)...), key...), answer[17]) {
		t.Fatal("signature verifies for another challenge")
	}
	// Closed once the answer is acknowledged: with no reason, where the 2 s
	// deadline would close with "timeout".
	appErr := closeOf(t, conn, closeLimit)
	if appErr.ErrorCode != 0 || appErr.ErrorMessage != "" {
		t.Errorf("close %d %q", appErr.ErrorCode, appErr.ErrorMessage)
	}
	if line := s.WaitLog("answered server query"); logField(line, "query_version") != "1" || logField(line, "icon") != "false" {
		t.Errorf("answered line: %s", line)
	}
}

// A player counts from its join: a join alone, with nothing sent after it,
// shows in the count, the names and the full flag.
func TestVyrQueryCountsAPlayerFromItsJoin(t *testing.T) {
	config := strings.Replace(testConfig("[query]\nshow_player_names = true\nrate_limit_per_10s = 0\n"),
		"[server]\n", "[server]\nmax_players = 1\n", 1)
	s, _ := StartVyrServer(t, config, "127.0.0.1:0")
	alice := DialGame(t, s.Addr, newKey(t))
	alice.Join("alice")
	answer, _ := runQuery(t, s.Addr, queryRequest(queryFlagNames, nil))
	if n := binary.LittleEndian.Uint16(answer[6]); n != 1 {
		t.Errorf("player count %d, want 1", n)
	}
	if names := answer.list(12); strings.Join(names, ",") != "alice" {
		t.Errorf("names %q", names)
	}
	if flags := binary.LittleEndian.Uint32(answer[9]); flags&4 == 0 {
		t.Errorf("flags %#x: not full with 1 of 1 joined", flags)
	}
}

// Two queries from one address within 10 s are served; the third is closed
// with code 3, during the client's handshake or after it. On a loaded machine
// a query may miss the server's 2 s answer deadline (closed "timeout", which
// still counts), its answer may be lost to the close that follows it (see
// countedQuery), or the three may straddle the 10 s window; then the window
// is waited out and the run repeated.
func TestVyrQueryRateLimitClosesWithCode3(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig("[query]\nrate_limit_per_10s = 2\n"), "127.0.0.1:0")
	for attempt := 0; attempt < 3; attempt++ {
		start := time.Now()
		for i := 0; i < 2; i++ {
			countedQuery(t, s.Addr)
		}
		appErr := closeOfDial(t, s.Addr, queryALPN)
		if time.Since(start) >= 10*time.Second {
			time.Sleep(10 * time.Second)
			continue
		}
		if appErr.ErrorCode != 3 || appErr.ErrorMessage != "rate limited" {
			t.Fatalf("close %d %q", appErr.ErrorCode, appErr.ErrorMessage)
		}
		s.WaitLog("query refused: rate limited")
		return
	}
	t.Fatal("three queries never fitted in one 10 s window")
}

// countedQuery runs one query that the server counts against the address:
// it answers it, or closes it at its answer deadline ("timeout"). The
// server closes an answered query (code 0, no reason) as soon as the
// client's QUIC stack has acknowledged the answer, and quic-go drops what a
// stream holds unread once the close arrives: a reader that the scheduler
// leaves waiting past the acknowledgement delay meets that close instead of
// the answer, which was sent and counted all the same.
func countedQuery(t *testing.T, addr string) {
	t.Helper()
	conn := MustDial(t, addr, queryALPN)
	frame, err := Exchange(conn, queryRequest(0, nil))
	if err == nil {
		if _, err := parseQueryAnswer(frame); err != nil {
			t.Fatal(err)
		}
		return
	}
	var appErr *quic.ApplicationError
	if !errors.As(err, &appErr) || !appErr.Remote || appErr.ErrorCode != 0 ||
		(appErr.ErrorMessage != "" && appErr.ErrorMessage != "timeout") {
		t.Fatalf("query: %v", err)
	}
}

func TestVyrQueriesDisabledCloseWithCode0(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig("[query]\nenabled = false\n"), "127.0.0.1:0")
	if line := s.Output(); !strings.Contains(line, "query_enabled=false") {
		t.Errorf("listening line does not show queries off:\n%s", line)
	}
	appErr := closeOfDial(t, s.Addr, queryALPN)
	if appErr.ErrorCode != 0 || appErr.ErrorMessage != "queries disabled" {
		t.Fatalf("close %d %q", appErr.ErrorCode, appErr.ErrorMessage)
	}
	s.WaitLog("query refused: querying is disabled")
}

func TestVyrSilentQueryIsClosedAfterTheDeadline(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig(""), "127.0.0.1:0")
	conn := MustDial(t, s.Addr, queryALPN)
	start := time.Now()
	appErr := closeOf(t, conn, closeLimit)
	if elapsed := time.Since(start); elapsed < 1500*time.Millisecond {
		t.Errorf("closed after %v, before the 2 s deadline", elapsed)
	}
	if appErr.ErrorCode != 0 || appErr.ErrorMessage != "timeout" {
		t.Fatalf("close %d %q", appErr.ErrorCode, appErr.ErrorMessage)
	}
	s.WaitLog("query connection timed out")
}

func TestVyrOversizedQueryIsABadQuery(t *testing.T) {
	s, _ := StartVyrServer(t, testConfig(""), "127.0.0.1:0")
	conn := MustDial(t, s.Addr, queryALPN)
	_, _ = Exchange(conn, make([]byte, 257))
	appErr := closeOf(t, conn, closeLimit)
	if appErr.ErrorCode != 0 || appErr.ErrorMessage != "bad query" {
		t.Fatalf("close %d %q", appErr.ErrorCode, appErr.ErrorMessage)
	}
	s.WaitLog("query connection ended without an answer")
}
