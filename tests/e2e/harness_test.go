// End-to-end tests of the server over real QUIC, with an independent client
// (quic-go). The harness starts the program under test once per test, reads
// the port it announces, and follows its output lines. The endpoint's echo
// server must exit cleanly on SIGTERM (so sanitizer reports at exit fail the
// test); vyr-server handles no signals and is killed.
package e2e

import (
	"bufio"
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"os"
	"os/exec"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var serverPath = flag.String("server", "", "path of the endpoint echo server")
var vyrServerPath = flag.String("vyr-server", "", "path of the vyr-server program")

const (
	gameALPN  = "vyr/1"
	queryALPN = "vyr-query/1"
)

// Server is one running server process.
type Server struct {
	t      *testing.T
	cmd    *exec.Cmd
	Addr   string
	lines  chan string
	stderr *strings.Builder
	mu     sync.Mutex
	seen   []string
	done   chan struct{}
	// The server program handles no signals: it is killed, and its exit
	// status is not judged.
	kill bool
}

// StartServer runs the echo server with extra arguments and waits for it to
// announce its port.
func StartServer(t *testing.T, args ...string) *Server {
	t.Helper()
	if *serverPath == "" {
		t.Fatal("no -server given")
	}
	s := launch(t, exec.Command(*serverPath, args...))
	port := strings.TrimPrefix(s.WaitLineWithin("listening ", startupLimit), "listening ")
	s.Addr = "127.0.0.1:" + port
	t.Cleanup(s.Stop)
	return s
}

// launch starts the command and follows its standard output line by line.
func launch(t *testing.T, cmd *exec.Cmd) *Server {
	t.Helper()
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	s := &Server{t: t, cmd: cmd, lines: make(chan string, 4096), stderr: &strings.Builder{}, done: make(chan struct{})}
	cmd.Stderr = &lockedWriter{mu: &s.mu, w: s.stderr}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() {
		scanner := bufio.NewScanner(stdout)
		scanner.Buffer(make([]byte, 64*1024), 1024*1024)
		for scanner.Scan() {
			line := scanner.Text()
			s.mu.Lock()
			s.seen = append(s.seen, line)
			s.mu.Unlock()
			select {
			case s.lines <- line:
			default: // nobody waits for that many lines; Output still has them
			}
		}
		close(s.done)
	}()
	return s
}

// WaitLine waits for an output line starting with prefix and returns it.
func (s *Server) WaitLine(prefix string) string {
	s.t.Helper()
	return s.WaitLineWithin(prefix, 30*time.Second)
}

func (s *Server) WaitLineWithin(prefix string, limit time.Duration) string {
	s.t.Helper()
	deadline := time.After(limit)
	for {
		select {
		case line, ok := <-s.lines:
			if !ok {
				s.t.Fatalf("server output ended while waiting for %q", prefix)
			}
			if strings.HasPrefix(line, prefix) {
				return line
			}
		case <-deadline:
			s.t.Fatalf("no server line %q within %v; output so far:\n%s", prefix, limit, s.Output())
		}
	}
}

// Kill ends the server at once, as a crash or a power cut would, and waits
// for the process to be gone: nothing it has not written survives.
func (s *Server) Kill(t *testing.T) {
	t.Helper()
	if err := s.cmd.Process.Signal(syscall.SIGKILL); err != nil {
		t.Fatal(err)
	}
	<-s.done
	_ = s.cmd.Wait()
}

func (s *Server) Output() string {
	s.mu.Lock()
	defer s.mu.Unlock()
	return strings.Join(s.seen, "\n") + "\n" + s.stderr.String()
}

// Stop ends the echo server with SIGTERM and requires a clean exit, or
// kills the vyr server.
func (s *Server) Stop() {
	if s.cmd.ProcessState != nil {
		return
	}
	if s.kill {
		_ = s.cmd.Process.Kill()
		<-s.done
		_ = s.cmd.Wait()
		return
	}
	_ = s.cmd.Process.Signal(syscall.SIGTERM)
	exited := make(chan error, 1)
	go func() { <-s.done; exited <- s.cmd.Wait() }()
	select {
	case err := <-exited:
		if err != nil {
			s.t.Errorf("server did not exit cleanly: %v\n%s", err, s.Output())
		}
	case <-time.After(15 * time.Second):
		_ = s.cmd.Process.Kill()
		s.t.Errorf("server did not stop on SIGTERM\n%s", s.Output())
	}
}

type lockedWriter struct {
	mu *sync.Mutex
	w  io.Writer
}

func (l *lockedWriter) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.w.Write(p)
}

// ClientConfig is the QUIC configuration of the test client. The handshake
// waits up to 20 s: a sanitizer build that makes a 64,000-record cell answer
// for another client keeps its loop for 1.7 s on an idle machine, and more
// than 5 s when a second test run shares the machine.
func ClientConfig() *quic.Config {
	return &quic.Config{EnableDatagrams: true, HandshakeIdleTimeout: 20 * time.Second, MaxIdleTimeout: 30 * time.Second}
}

// Dial connects offering the given ALPN identifiers. The server's
// certificate is made fresh at every start, so it is not verified.
func Dial(addr string, config *quic.Config, alpn ...string) (quic.Connection, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: alpn, ServerName: "localhost"}
	return quic.DialAddrContext(ctx, addr, tlsConf, config)
}

func MustDial(t *testing.T, addr string, alpn ...string) quic.Connection {
	t.Helper()
	conn, err := Dial(addr, ClientConfig(), alpn...)
	if err != nil {
		t.Fatalf("dial: %v", err)
	}
	t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	return conn
}

// Exchange sends one message on a new bidirectional stream, finishes it and
// reads the whole answer.
func Exchange(conn quic.Connection, message []byte) ([]byte, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, fmt.Errorf("open stream: %w", err)
	}
	_ = stream.SetDeadline(time.Now().Add(30 * time.Second))
	if _, err := stream.Write(message); err != nil {
		return nil, fmt.Errorf("write: %w", err)
	}
	if err := stream.Close(); err != nil {
		return nil, fmt.Errorf("finish: %w", err)
	}
	return io.ReadAll(stream)
}

func MustExchange(t *testing.T, conn quic.Connection, message string) string {
	t.Helper()
	answer, err := Exchange(conn, []byte(message))
	if err != nil {
		t.Fatalf("exchange %q: %v", message, err)
	}
	return string(answer)
}

func TestMain(m *testing.M) {
	flag.Parse()
	if *loadPlayers != "" {
		os.Exit(runLoad())
	}
	if *hostileScenarios != "" {
		os.Exit(runHostile())
	}
	os.Exit(m.Run())
}
