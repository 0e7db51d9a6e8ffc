// The operator's password tool: its output pasted into a configuration is
// the hash the server grants admin by.
package e2e

import (
	"bytes"
	"encoding/base64"
	"flag"
	"os/exec"
	"regexp"
	"strings"
	"testing"

	"golang.org/x/crypto/argon2"
)

var adminPasswordToolPath = flag.String("vyr-admin-password", "", "path of the vyr-admin-password program")

// One run of the tool with the given standard input (not a terminal).
func runAdminPasswordTool(t *testing.T, stdin string) (string, string, error) {
	t.Helper()
	if *adminPasswordToolPath == "" {
		t.Fatal("no -vyr-admin-password given")
	}
	cmd := exec.Command(*adminPasswordToolPath)
	cmd.Stdin = strings.NewReader(stdin)
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	err := cmd.Run()
	return stdout.String(), stderr.String(), err
}

var passwordHashLine = regexp.MustCompile(
	`^password_hash = "(\$argon2id\$v=19\$m=19456,t=2,p=1\$([A-Za-z0-9+/]{22})\$[A-Za-z0-9+/]{43})"\n$`)

func TestVyrAdminPasswordToolLineGrantsAdmin(t *testing.T) {
	const password = "tool made this one"
	line, _, err := runAdminPasswordTool(t, password+"\n")
	if err != nil {
		t.Fatalf("tool failed: %v", err)
	}
	first := passwordHashLine.FindStringSubmatch(line)
	if first == nil {
		t.Fatalf("tool printed %q", line)
	}
	// A fresh salt on every run, so one password gives different lines.
	again, _, err := runAdminPasswordTool(t, password+"\n")
	if second := passwordHashLine.FindStringSubmatch(again); err != nil || second == nil || second[2] == first[2] {
		t.Fatalf("second run: %v %q", err, again)
	}

	config := strings.Replace(testConfig(""), "[registry]\n", "[admin]\n"+line+"\n[registry]\n", 1)
	s, _ := StartVyrServer(t, config, "127.0.0.1:0")
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("server output:\n%s", s.Output())
		}
	})
	if policy := s.Logged("admin policy set"); logField(policy, "password_configured") != "true" {
		t.Fatalf("policy line: %s", policy)
	}
	c := DialGame(t, s.Addr, newKey(t))
	c.Join("operator")
	c.MustSend(adminAuthenticate(password+" "), okAck)
	if st := c.waitAdminStatus(); st.Outcome != outcomeWrongPassword {
		t.Fatalf("near miss answered %+v", st)
	}
	c.MustSend(adminAuthenticate(password), okAck)
	if st := c.waitAdminStatus(); st.Outcome != outcomeGranted || st.Grant != 1 {
		t.Fatalf("tool's password answered %+v", st)
	}
	out := s.Output()
	if strings.Contains(out, password) {
		t.Fatalf("the log holds the password")
	}
	// The two attempts' payload lines say nothing of the password's length.
	unsized := 0
	for _, l := range strings.Split(out, "\n") {
		if strings.Contains(l, "received reliable stream payload") && !strings.Contains(l, "bytes=") {
			unsized++
		}
	}
	if unsized != 2 {
		t.Errorf("%d payload lines without a size, want the 2 attempts", unsized)
	}
	// Start-up installs the admin policy before the activation policy.
	if a, b := strings.Index(out, "admin policy set"), strings.Index(out, "activation policy set"); a < 0 || b < a {
		t.Errorf("admin policy line at %d, activation policy line at %d", a, b)
	}
}

// Nothing usable on standard input: no line is printed, and the run fails.
func TestVyrAdminPasswordToolRefusesUnusablePasswords(t *testing.T) {
	for _, input := range []string{"", "\n", strings.Repeat("x", 129) + "\n"} {
		out, _, err := runAdminPasswordTool(t, input)
		if err == nil || out != "" {
			t.Errorf("input of %d bytes: err %v, printed %q", len(input), err, out)
		}
	}
	// A CRLF line ending is not part of the password; 128 bytes is the most.
	longest := strings.Repeat("y", 128)
	out, _, err := runAdminPasswordTool(t, longest+"\r\n")
	m := passwordHashLine.FindStringSubmatch(out)
	if err != nil || m == nil {
		t.Fatalf("128-byte password: %v %q", err, out)
	}
	enc := base64.RawStdEncoding
	salt, _ := enc.DecodeString(m[2])
	want := enc.EncodeToString(argon2.IDKey([]byte(longest), salt, 2, 19456, 1, 32))
	if !strings.HasSuffix(m[1], "$"+want) {
		t.Fatalf("the hash is not of the 128 bytes before the line end: %s", m[1])
	}
}
