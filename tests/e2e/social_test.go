// Party invites, chat and the admin password over the real road.
package e2e

import (
	"encoding/base64"
	"fmt"
	"strings"
	"testing"

	"golang.org/x/crypto/argon2"
)

// Wire kinds of the social and admin roads.
const (
	msgInviteToParty        = 21
	msgRespondToPartyInvite = 22
	msgSendChatMessage      = 60
	msgAdminAuthenticate    = 70
	msgAdminInvokeCommand   = 71

	evPartyInvited        = 26
	evPartyUpdated        = 27
	evChatMessage         = 60
	evAdminStatusUpdated  = 70
	evAdminCommandCatalog = 71
	evAdminCommandResult  = 72

	chatGlobal = 1 // channels are numbered from 1 on the wire

	outcomeNone          = 0
	outcomeGranted       = 1
	outcomeWrongPassword = 2
	outcomeRateLimited   = 3

	adminStatusOk                = 1 // numbered from 1 on the wire
	adminStatusTargetUnavailable = 5
)

// An Argon2id hash in PHC form at a low cost, made here as the operator's
// tool would.
func argon2idHash(password string) string {
	salt := []byte("e2e-salt-16bytes")
	const memory, time, threads = 64, 1, 1
	key := argon2.IDKey([]byte(password), salt, time, memory, threads, 32)
	enc := base64.RawStdEncoding
	return fmt.Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", argon2.Version, memory, time, threads,
		enc.EncodeToString(salt), enc.EncodeToString(key))
}

type adminStatus struct {
	Grant, Outcome, Attempts byte
	Configured               bool
	Lockout                  uint32
}

func (ev ServerEvent) AdminStatus() adminStatus {
	r := &wireReader{b: ev.Payload}
	s := adminStatus{Grant: r.u8(), Configured: r.u8() == 1, Outcome: r.u8(), Attempts: r.u8(), Lockout: r.u32()}
	return s
}

func (c *GameClient) waitAdminStatus() adminStatus {
	c.t.Helper()
	// The join's own status (outcome none) may arrive at any point, its
	// stream racing the others: it is passed over.
	return c.WaitEvent(evAdminStatusUpdated, func(ev ServerEvent) bool { return ev.AdminStatus().Outcome != outcomeNone }).AdminStatus()
}

func TestVyrPartyInviteAndChatReachThePlayers(t *testing.T) {
	s := startGameServer(t, 0)
	alice := DialGame(t, s.Addr, newKey(t))
	bob := DialGame(t, s.Addr, newKey(t))
	aliceID := alice.Join("alice")
	bobID := bob.Join("bob")

	alice.MustSend(newMessage(reliableMagic, msgInviteToParty).u64(bobID).b, okAck)
	invited := bob.WaitEvent(evPartyInvited, nil)
	r := &wireReader{b: invited.Payload}
	if inviter, name := r.u64(), r.str(); inviter != aliceID || name != "alice" {
		t.Fatalf("invited by %d %q", inviter, name)
	}
	bob.MustSend(newMessage(reliableMagic, msgRespondToPartyInvite).u64(aliceID).u8(1).b, okAck)
	for _, c := range []*GameClient{alice, bob} {
		updated := c.WaitEvent(evPartyUpdated, nil)
		r := &wireReader{b: updated.Payload}
		if n := r.u16(); n != 2 {
			t.Fatalf("player %d: party of %d", c.PlayerID, n)
		}
		if first := r.u64(); first != aliceID {
			t.Errorf("player %d: first member %d", c.PlayerID, first)
		}
	}

	alice.MustSend(newMessage(reliableMagic, msgSendChatMessage).u8(chatGlobal).str("  hello\tthere\n").b, okAck)
	for _, c := range []*GameClient{alice, bob} {
		line := c.WaitEvent(evChatMessage, nil)
		r := &wireReader{b: line.Payload}
		sender, name, channel, text := r.u64(), r.str(), r.u8(), r.str()
		if sender != aliceID || name != "alice" || channel != chatGlobal || text != "hello there" {
			t.Errorf("player %d heard %d %q %d %q", c.PlayerID, sender, name, channel, text)
		}
	}
}

func adminConfig(hash string) string {
	return strings.Replace(testConfig(""), "[registry]\n",
		fmt.Sprintf("[admin]\npassword_hash = %q\nmax_password_attempts = 2\n\n[registry]\n", hash), 1)
}

func adminAuthenticate(password string) []byte {
	return newMessage(reliableMagic, msgAdminAuthenticate).str(password).b
}

func adminCommandMessage(command string, player uint64) []byte {
	// one argument, tag 1: a player
	return newMessage(reliableMagic, msgAdminInvokeCommand).str(command).u16(1).u8(1).u64(player).b
}

func (c *GameClient) waitCommandResult() (string, byte, string) {
	c.t.Helper()
	r := &wireReader{b: c.WaitEvent(evAdminCommandResult, nil).Payload}
	return r.str(), r.u8(), r.str()
}

func TestVyrAdminPasswordLockoutGrantAndCommand(t *testing.T) {
	const password = "correct horse battery"
	s, _ := StartVyrServer(t, adminConfig(argon2idHash(password)), "127.0.0.1:0")
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("server output:\n%s", s.Output())
		}
	})
	if line := s.Logged("admin policy set"); logField(line, "password_configured") != "true" ||
		logField(line, "max_attempts") != "2" {
		t.Fatalf("policy line: %s", line)
	}
	admin := DialGame(t, s.Addr, newKey(t))
	adminID := admin.Join("root")
	bob := DialGame(t, s.Addr, newKey(t))
	bobID := bob.Join("bob")

	admin.MustSend(adminAuthenticate("wrong one"), okAck)
	if st := admin.waitAdminStatus(); st.Outcome != outcomeWrongPassword || st.Attempts != 1 {
		t.Fatalf("wrong password status %+v", st)
	}
	admin.MustSend(adminAuthenticate(password), okAck)
	if st := admin.waitAdminStatus(); st.Outcome != outcomeGranted || st.Grant != 1 || st.Attempts != 2 {
		t.Fatalf("granted status %+v", st)
	}
	if line := s.WaitLog("ADMIN GRANTED by password"); logField(line, "username") != "root" {
		t.Errorf("grant line: %s", line)
	}

	// Bob stands somewhere with a portable name; the administrator goes there.
	cell := CellID{FormID: 0x100}
	bob.MustSend(enterCellWithSyncMessage(bobID, cell, "Base.esm"), okAck)
	var status byte = adminStatusTargetUnavailable
	for try := uint32(1); try <= 50 && status == adminStatusTargetUnavailable; try++ {
		snapshot := snapshotOf(bobID, try, 12)
		snapshot.Cell = cell
		bob.SendSnapshot(snapshot)
		admin.MustSend(adminCommandMessage("teleport_to_player", bobID), okAck)
		_, status, _ = admin.waitCommandResult()
	}
	if status != adminStatusOk {
		t.Fatalf("teleport answered status %d", status)
	}
	if line := s.WaitLog("ADMIN COMMAND ran"); logField(line, "args") != fmt.Sprintf("player=%d", bobID) {
		t.Errorf("command line: %s", line)
	}
	// Aimed at a player who is not connected: a failure.
	admin.MustSend(adminCommandMessage("bring_player_to_me", 999), okAck)
	if _, status, detail := admin.waitCommandResult(); status != adminStatusTargetUnavailable ||
		detail != "that player is not connected" {
		t.Fatalf("bring of nobody: status %d %q", status, detail)
	}

	// Bob guesses twice and is locked out; the right password is then not checked.
	bob.MustSend(adminAuthenticate("wrong two"), okAck)
	bob.waitAdminStatus()
	bob.MustSend(adminAuthenticate("wrong three"), okAck)
	if st := bob.waitAdminStatus(); st.Outcome != outcomeWrongPassword || st.Attempts != 0 || st.Lockout != 60 {
		t.Fatalf("lockout status %+v", st)
	}
	bob.MustSend(adminAuthenticate(password), okAck)
	if st := bob.waitAdminStatus(); st.Outcome != outcomeRateLimited || st.Lockout == 0 || st.Grant != 0 {
		t.Fatalf("locked status %+v", st)
	}
	if line := s.WaitLog("admin password attempt refused: rate limited"); logField(line, "player") != fmt.Sprint(bobID) {
		t.Errorf("rate limited line: %s", line)
	}

	// No part of any password reaches the log, the debug payload lines
	// included.
	if !strings.Contains(s.Output(), "received reliable stream payload") {
		t.Fatalf("no payload lines logged")
	}
	for _, secret := range []string{"wrong one", "wrong two", password, "wron", "corr", "119, 114, 111", "99, 111, 114, 114"} {
		if strings.Contains(s.Output(), secret) {
			t.Fatalf("the log holds %q", secret)
		}
	}
	_ = adminID
}
