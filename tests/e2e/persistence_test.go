package e2e

import (
	"os"
	"path/filepath"
	"syscall"
	"testing"
)

// A player's id survives a crash: the join writes the save file before the
// player hears of it, so killing the server without warning loses nothing.
func TestVyrRestartKeepsPlayerIds(t *testing.T) {
	dir := t.TempDir()
	config := gameConfig(0)
	start := func() *Server {
		s := launchVyrServer(t, dir, config, "127.0.0.1:0")
		s.Addr = logField(s.WaitLog("vyr server listening"), "addr")
		t.Cleanup(func() {
			if t.Failed() {
				t.Logf("server output:\n%s", s.Output())
			}
		})
		return s
	}

	first := start()
	aliceKey := newKey(t)
	aliceID := DialGame(t, first.Addr, aliceKey).Join("alice")
	bobID := DialGame(t, first.Addr, newKey(t)).Join("bob")
	first.WaitLog("saved server save game")
	if err := first.cmd.Process.Signal(syscall.SIGKILL); err != nil {
		t.Fatal(err)
	}
	<-first.done
	_ = first.cmd.Wait()
	if _, err := os.Stat(filepath.Join(dir, "state", "server-save.vyrg")); err != nil {
		t.Fatalf("no save file after the joins: %v", err)
	}

	second := start()
	if line := second.Logged("loaded server save game"); logField(line, "path") == "" {
		t.Errorf("load line: %s", line)
	}
	if again := DialGame(t, second.Addr, aliceKey).Join("alice"); again != aliceID {
		t.Fatalf("after the restart alice is player %d, was %d", again, aliceID)
	}
	carolID := DialGame(t, second.Addr, newKey(t)).Join("carol")
	if carolID == aliceID || carolID == bobID {
		t.Fatalf("a new player got id %d, already held (alice %d, bob %d)", carolID, aliceID, bobID)
	}
}
