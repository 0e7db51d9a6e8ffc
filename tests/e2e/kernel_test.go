// Account (kernel) identities on the game road: the service backend attests
// a player's key for an account and for this server, and the player proves
// that key over the server's challenge. The account, not the key, names the
// player.
package e2e

import (
	"crypto/ed25519"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"strings"
	"testing"
	"time"
)

const attestationLabel = "vyr/kernel-attest/v1"

// attestation is the content of a kernel attestation document.
type attestation struct {
	Account   [16]byte
	Audience  []byte // the server's identity public key
	Player    ed25519.PublicKey
	IssuedAt  uint64
	ExpiresAt uint64
	Name      string
}

// body is the document without the backend's signature.
func (a attestation) body() []byte {
	b := append([]byte(attestationLabel), 1)
	b = append(b, a.Account[:]...)
	b = append(b, a.Audience...)
	b = append(b, a.Player...)
	b = binary.LittleEndian.AppendUint64(b, a.IssuedAt)
	b = binary.LittleEndian.AppendUint64(b, a.ExpiresAt)
	b = binary.LittleEndian.AppendUint16(b, uint16(len(a.Name)))
	return append(b, a.Name...)
}

func (a attestation) signedBy(backend ed25519.PrivateKey) []byte { return signedBy(a.body(), backend) }

// signedBy appends the backend's signature over every byte of body.
func signedBy(body []byte, backend ed25519.PrivateKey) []byte {
	return append(append([]byte(nil), body...), ed25519.Sign(backend, body)...)
}

// kernelProof is an account proof: the document and a signature by signer
// over the challenge and the attested key.
func kernelProof(doc, challenge []byte, attested ed25519.PublicKey, signer ed25519.PrivateKey) []byte {
	return connectKernelMessage(doc, ed25519.Sign(signer, proofMessage(challenge, attested)))
}

func newAccount(t *testing.T) [16]byte {
	t.Helper()
	var account [16]byte
	if _, err := rand.Read(account[:]); err != nil {
		t.Fatal(err)
	}
	return account
}

// kernelServer is vyr-server holding the fake backend's attestation key.
type kernelServer struct {
	*Server
	identity []byte             // the server's identity public key
	backend  ed25519.PrivateKey // the key the backend attests with
}

// backendConfig points the attestation key fetch at the backend.
func backendConfig(url string) string {
	return strings.Replace(testConfig(""), `backend_url = ""`, fmt.Sprintf(`backend_url = "%s/"`, url), 1)
}

func startKernelServer(t *testing.T) *kernelServer {
	t.Helper()
	public, private, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	backend, _ := fakeBackend(t, public)
	s, _ := StartVyrServer(t, backendConfig(backend.URL), "127.0.0.1:0")
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("server output:\n%s", s.Output())
		}
	})
	// The fetch may finish before or after the listening line.
	s.waitLogged("kernel attestation key refreshed", 10*time.Second)
	identity, err := hex.DecodeString(logField(s.Logged("server identity created"), "public"))
	if err != nil || len(identity) != 32 {
		t.Fatalf("server identity %x (%v)", identity, err)
	}
	return &kernelServer{Server: s, identity: identity, backend: private}
}

// waitLogged waits for a line with this message among all lines so far,
// also those that came before the lines WaitLog has passed over.
func (s *Server) waitLogged(message string, limit time.Duration) string {
	s.t.Helper()
	deadline := time.Now().Add(limit)
	for {
		s.mu.Lock()
		for _, line := range s.seen {
			if logMessage(line) == message {
				s.mu.Unlock()
				return line
			}
		}
		s.mu.Unlock()
		if time.Now().After(deadline) {
			s.t.Fatalf("no log line %q within %v; output:\n%s", message, limit, s.Output())
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// attest is a valid attestation of the player's key for this server, issued
// a minute ago and good for an hour.
func (k *kernelServer) attest(account [16]byte, player ed25519.PublicKey, name string) attestation {
	now := uint64(time.Now().Unix())
	return attestation{Account: account, Audience: k.identity, Player: player,
		IssuedAt: now - 60, ExpiresAt: now + 3600, Name: name}
}

// joinAccount proves the client's key as attested for the account and
// returns the player the server names.
func (k *kernelServer) joinAccount(t *testing.T, c *GameClient, account [16]byte, name string) uint64 {
	t.Helper()
	public := c.Key.Public().(ed25519.PublicKey)
	doc := k.attest(account, public, name).signedBy(k.backend)
	c.MustSend(kernelProof(doc, c.Challenge(), public, c.Key), okAck)
	c.PlayerID = c.WaitEvent(evIdentityAccepted, nil).Player()
	if c.PlayerID == 0 {
		t.Fatal("identity accepted for player 0")
	}
	return c.PlayerID
}

func TestVyrKernelAccountJoinsAsOnePlayer(t *testing.T) {
	k := startKernelServer(t)
	account := newAccount(t)

	first := DialGame(t, k.Addr, newKey(t))
	id := k.joinAccount(t, first, account, "Kate")
	line := k.WaitLog("registered QUIC connection for player")
	if logField(line, "connection_id") != "1" || logField(line, "player_id") != fmt.Sprint(id) ||
		logField(line, "protocol_version") != "62" || !strings.Contains(line, " identity_kind=kernel identity") {
		t.Errorf("registration line: %s", line)
	}

	// Another device of the same account, with a key of its own: the account
	// names the player, and the older connection gives way.
	second := DialGame(t, k.Addr, newKey(t))
	if again := k.joinAccount(t, second, account, "Kate"); again != id {
		t.Fatalf("the account rejoined as player %d, was %d", again, id)
	}
	appErr := closeOf(t, first.Conn, closeLimit)
	if appErr.ErrorCode != 0 || appErr.ErrorMessage != "connection replaced" {
		t.Fatalf("old connection closed with %d %q", appErr.ErrorCode, appErr.ErrorMessage)
	}
	k.WaitLog("closed replaced QUIC connection for player")

	// Another account is another player, even from a key already used, and
	// the others know it by the attested name.
	third := DialGame(t, k.Addr, second.Key)
	other := k.joinAccount(t, third, newAccount(t), "Liam Ødegård")
	if other == id {
		t.Fatalf("a second account got the first account's player %d", id)
	}
	joined := second.WaitEvent(evPlayerJoined, func(ev ServerEvent) bool { return ev.Player() == other })
	if _, name, avatar, err := joined.Joined(); err != nil || name != "Liam Ødegård" || avatar != "" {
		t.Errorf("joined as %q with avatar %q (%v), want the attested name", name, avatar, err)
	}
}

func TestVyrKernelRefusedProofsCloseWithCode7(t *testing.T) {
	k := startKernelServer(t)
	otherBackend := newKey(t)
	const (
		malformed    = "kernel attestation is malformed"
		proofRefused = "kernel identity proof did not verify"
	)
	// valid is the proof that would join, with the document changed by edit
	// and signed by the server's backend.
	valid := func(c *GameClient, edit func(*attestation)) []byte {
		public := c.Key.Public().(ed25519.PublicKey)
		a := k.attest(newAccount(t), public, "Mona")
		if edit != nil {
			edit(&a)
		}
		return kernelProof(a.signedBy(k.backend), c.Challenge(), public, c.Key)
	}
	// malformedBody proves a document whose body edit makes malformed; it
	// is signed properly, so only the layout is at fault.
	malformedBody := func(edit func([]byte) []byte) func(c *GameClient) []byte {
		return func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			body := edit(k.attest(newAccount(t), public, "Mona").body())
			return kernelProof(signedBy(body, k.backend), c.Challenge(), public, c.Key)
		}
	}
	cases := []struct {
		name    string
		message func(c *GameClient) []byte
		reason  string
		log     string
	}{
		{"no challenge", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			doc := k.attest(newAccount(t), public, "Mona").signedBy(k.backend)
			return kernelProof(doc, make([]byte, 32), public, c.Key)
		}, "ask for an identity challenge before proving an identity",
			"closing connection: kernel identity proof with no outstanding challenge"},
		// The audience and the expiry are checked before the signature: a
		// document failing both is refused for the first.
		{"another audience and another backend", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			a := k.attest(newAccount(t), public, "Mona")
			a.Audience = newKey(t).Public().(ed25519.PublicKey)
			return kernelProof(a.signedBy(otherBackend), c.Challenge(), public, c.Key)
		}, "kernel attestation names a different server as its audience",
			"closing connection: kernel attestation names a different server as its audience"},
		{"expired an hour ago", func(c *GameClient) []byte {
			return valid(c, func(a *attestation) { a.IssuedAt -= 7200; a.ExpiresAt -= 7200 })
		}, "kernel attestation has expired", "closing connection: kernel attestation has expired"},
		{"expiring this second, from another backend", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			a := k.attest(newAccount(t), public, "Mona")
			// The server reads its clock after this: expiry is not later.
			a.ExpiresAt = uint64(time.Now().Unix())
			return kernelProof(a.signedBy(otherBackend), c.Challenge(), public, c.Key)
		}, "kernel attestation has expired", "closing connection: kernel attestation has expired"},
		{"signed by another backend key", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			doc := k.attest(newAccount(t), public, "Mona").signedBy(otherBackend)
			return kernelProof(doc, c.Challenge(), public, c.Key)
		}, "kernel attestation did not verify", "closing connection: kernel attestation did not verify"},
		{"account changed after signing", func(c *GameClient) []byte {
			message := valid(c, nil)
			message[7+2+21] ^= 1 // the first byte of the account id
			return message
		}, "kernel attestation did not verify", "closing connection: kernel attestation did not verify"},
		{"proof by a key other than the attested one", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			doc := k.attest(newAccount(t), public, "Mona").signedBy(k.backend)
			return kernelProof(doc, c.Challenge(), public, newKey(t))
		}, proofRefused, "closing connection: kernel identity proof did not verify"},
		{"proof over an earlier challenge", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			doc := k.attest(newAccount(t), public, "Mona").signedBy(k.backend)
			stale := append([]byte(nil), c.Challenge()...)
			c.Challenge() // only the latest challenge may be proven
			return kernelProof(doc, stale, public, c.Key)
		}, proofRefused, "closing connection: kernel identity proof did not verify"},
		{"empty document", func(c *GameClient) []byte {
			return kernelProof(nil, c.Challenge(), c.Key.Public().(ed25519.PublicKey), c.Key)
		}, malformed, "closing connection: kernel attestation is malformed"},
		{"truncated inside the fixed part", malformedBody(func(b []byte) []byte { return b[:100] }),
			malformed, "closing connection: kernel attestation is malformed"},
		{"another label", malformedBody(func(b []byte) []byte { b[19] = '2'; return b }),
			malformed, "closing connection: kernel attestation is malformed"},
		{"version 2", malformedBody(func(b []byte) []byte { b[20] = 2; return b }),
			malformed, "closing connection: kernel attestation is malformed"},
		{"name of 65 bytes", func(c *GameClient) []byte {
			return valid(c, func(a *attestation) { a.Name = strings.Repeat("n", 65) })
		}, malformed, "closing connection: kernel attestation is malformed"},
		{"name not UTF-8", func(c *GameClient) []byte {
			return valid(c, func(a *attestation) { a.Name = "Mo\xffna" })
		}, malformed, "closing connection: kernel attestation is malformed"},
		{"name length past the end", malformedBody(func(b []byte) []byte { b[117] = 60; return b }),
			malformed, "closing connection: kernel attestation is malformed"},
		{"a byte after the signature", func(c *GameClient) []byte {
			public := c.Key.Public().(ed25519.PublicKey)
			doc := append(k.attest(newAccount(t), public, "Mona").signedBy(k.backend), 0)
			return kernelProof(doc, c.Challenge(), public, c.Key)
		}, malformed, "closing connection: kernel attestation is malformed"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			client := DialGame(t, k.Addr, newKey(t))
			client.sendRefused(c.message(client))
			appErr := closeOf(t, client.Conn, closeLimit)
			if appErr.ErrorCode != 7 || appErr.ErrorMessage != c.reason {
				t.Fatalf("closed with %d %q, want 7 %q", appErr.ErrorCode, appErr.ErrorMessage, c.reason)
			}
			k.WaitLog(c.log)
		})
	}
	if n := strings.Count(k.Output(), "registered QUIC connection for player"); n != 0 {
		t.Errorf("%d refused proofs registered a player", n)
	}
}

func TestVyrKernelProofWithoutAnAttestationKeyIsRefused(t *testing.T) {
	const (
		reason = "this server has not fetched a kernel attestation verification key yet"
		log    = "closing connection: no kernel attestation verification key has been fetched yet"
	)
	// A backend whose key is one byte short: the server must not take it.
	shortBackend, _ := fakeBackend(t, make(ed25519.PublicKey, 31))
	servers := []struct {
		name   string
		config string
		log    string
	}{
		{"no backend", testConfig(""),
			"no [identity] backend_url or [registry] base_url is set, so kernel-linked identity is unavailable on this server"},
		{"backend key of 31 bytes", backendConfig(shortBackend.URL),
			"kernel attestation key fetch failed, keeping the previous key and retrying in an hour"},
	}
	for _, server := range servers {
		t.Run(server.name, func(t *testing.T) {
			s, _ := StartVyrServer(t, server.config, "127.0.0.1:0")
			s.waitLogged(server.log, 10*time.Second)
			identity, _ := hex.DecodeString(logField(s.Logged("server identity created"), "public"))
			k := &kernelServer{Server: s, identity: identity, backend: newKey(t)}
			// The missing key is reported before the challenge is looked at.
			for _, withChallenge := range []bool{true, false} {
				c := DialGame(t, s.Addr, newKey(t))
				public := c.Key.Public().(ed25519.PublicKey)
				challenge := make([]byte, 32)
				if withChallenge {
					challenge = c.Challenge()
				}
				doc := k.attest(newAccount(t), public, "Nora").signedBy(k.backend)
				c.sendRefused(kernelProof(doc, challenge, public, c.Key))
				appErr := closeOf(t, c.Conn, closeLimit)
				if appErr.ErrorCode != 7 || appErr.ErrorMessage != reason {
					t.Fatalf("challenge %v: closed with %d %q", withChallenge, appErr.ErrorCode, appErr.ErrorMessage)
				}
				s.WaitLog(log)
			}
		})
	}
}
