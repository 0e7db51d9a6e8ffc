// vyr-server against a stand-in for the service backend on loopback: the
// registry heartbeat it sends and the attestation key it fetches at start.
package e2e

import (
	"crypto/ed25519"
	"crypto/rand"
	"encoding/base64"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/httptest"
	"testing"
	"time"
)

type heartbeat struct {
	authorization string
	contentType   string
	raw           []byte
}

// fakeBackend answers the key with `key` and every heartbeat with listed true,
// handing the heartbeats to the test.
func fakeBackend(t *testing.T, key ed25519.PublicKey) (*httptest.Server, <-chan heartbeat) {
	beats := make(chan heartbeat, 16)
	backend := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		switch {
		case r.Method == http.MethodGet && r.URL.Path == "/api/v1/kernel/attestation-key":
			fmt.Fprintf(w, `{"publicKey":%q}`, base64.StdEncoding.EncodeToString(key))
		case r.Method == http.MethodPost && r.URL.Path == "/api/v1/servers/heartbeat":
			raw, _ := io.ReadAll(r.Body)
			select {
			case beats <- heartbeat{r.Header.Get("Authorization"), r.Header.Get("Content-Type"), raw}:
			default:
			}
			_, _ = io.WriteString(w, `{"listed":true}`)
		default:
			http.NotFound(w, r)
		}
	}))
	t.Cleanup(backend.Close)
	return backend, beats
}

func TestVyrAnnouncesItselfAndTakesTheBackendsKey(t *testing.T) {
	key, _, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	backend, beats := fakeBackend(t, key)
	s, _ := StartVyrServer(t, fmt.Sprintf(`[server]
bind_addr = "127.0.0.1:0"

[logging]
file_path = "logs/vyr-server.log"

[registry]
announce = true
base_url = "%s/"
token = "e2e-token"

[query]
name = "Announced"
rate_limit_per_10s = 0
`, backend.URL), "127.0.0.1:0")
	created := s.Logged("server identity created")

	var beat heartbeat
	select {
	case beat = <-beats:
	case <-time.After(30 * time.Second):
		t.Fatalf("no heartbeat; output:\n%s", s.Output())
	}
	if beat.authorization != "Bearer e2e-token" || beat.contentType != "application/json" {
		t.Errorf("headers: authorization %q, content type %q", beat.authorization, beat.contentType)
	}
	var body map[string]any
	if err := json.Unmarshal(beat.raw, &body); err != nil {
		t.Fatalf("body %s: %v", beat.raw, err)
	}
	// Go writes a map compactly with its keys in byte order, as the server must.
	if again, _ := json.Marshal(body); string(again) != string(beat.raw) {
		t.Errorf("body is not compact with sorted keys:\n%s", beat.raw)
	}
	if body["address"] != s.Addr || body["name"] != "Announced" || body["serverKey"] != logField(created, "public") ||
		body["playersOnline"] != 0.0 || body["protocolVersion"] != 62.0 || body["serverVersion"] != "0.1.0+protocol62" {
		t.Errorf("body %s; listening on %s, identity %s", beat.raw, s.Addr, created)
	}
	if line := s.WaitLog("registry heartbeat accepted"); logField(line, "listed") != "true" {
		t.Errorf("accepted line: %s", line)
	}

	// Once the key is in, query answers say account identities can be verified.
	deadline := time.Now().Add(10 * time.Second)
	for {
		answer, _ := runQuery(t, s.Addr, queryRequest(0, nil))
		flags := binary.LittleEndian.Uint32(answer[9])
		if flags&32 != 0 {
			break
		}
		if time.Now().After(deadline) {
			t.Fatalf("answer flags %#x without the account bit; output:\n%s", flags, s.Output())
		}
		time.Sleep(100 * time.Millisecond)
	}
	s.Logged("kernel attestation key refreshed")
}
