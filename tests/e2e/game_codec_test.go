// A minimal client-side codec of the game protocol: the few client messages
// and datagrams the tests send, and enough of the server's reliable messages
// to recognise the events and responses they check. Written from the wire
// layout, independently of the server's own codec.
package e2e

import (
	"crypto/ed25519"
	"encoding/binary"
	"errors"
	"fmt"
	"math"
)

const (
	protocolVersion = 62
	reliableMagic   = "VYRR"
	datagramMagic   = "VYRS"
	// The context label that starts every player identity proof.
	playerProofLabel = "vyr/player-identity/v1"

	serverEventKind    = 0x80
	serverResponseKind = 0x81
)

// Client message kinds.
const (
	msgConnectLocal  = 1
	msgEnterCell     = 2
	msgLeaveCell     = 3
	msgRequest       = 4
	msgLeaveParty    = 23
	msgReportVitals  = 24
	msgConnectKernel = 87
)

// Request and response kinds.
const (
	requestListPlayers       = 1
	requestIdentityChallenge = 12

	responsePlayerList        = 1
	responseRejected          = 11
	responseIdentityChallenge = 12
)

// Server event kinds.
const (
	evPlayerJoined          = 1
	evPlayerLeft            = 2
	evPlayerEnteredCell     = 3
	evPlayerLeftCell        = 4
	evPlayerEnteredInterest = 7
	evPlayerLeftInterest    = 8
	evPlayerVitalsUpdated   = 28
	evIdentityAccepted      = 90
)

// ---- Writing

type wireWriter struct{ b []byte }

func newMessage(magic string, kind byte) *wireWriter {
	w := &wireWriter{b: append([]byte(magic), 0, 0, kind)}
	binary.LittleEndian.PutUint16(w.b[4:], protocolVersion)
	return w
}

func (w *wireWriter) u8(v byte) *wireWriter { w.b = append(w.b, v); return w }
func (w *wireWriter) u16(v uint16) *wireWriter {
	w.b = binary.LittleEndian.AppendUint16(w.b, v)
	return w
}
func (w *wireWriter) u32(v uint32) *wireWriter {
	w.b = binary.LittleEndian.AppendUint32(w.b, v)
	return w
}
func (w *wireWriter) u64(v uint64) *wireWriter {
	w.b = binary.LittleEndian.AppendUint64(w.b, v)
	return w
}
func (w *wireWriter) f32(v float32) *wireWriter {
	return w.u32(math.Float32bits(v))
}
func (w *wireWriter) raw(v []byte) *wireWriter { w.b = append(w.b, v...); return w }
func (w *wireWriter) str(v string) *wireWriter { return w.u16(uint16(len(v))).raw([]byte(v)) }
func (w *wireWriter) vec3(v Vec3) *wireWriter  { return w.f32(v.X).f32(v.Y).f32(v.Z) }

// CellID is an exterior cell when Exterior is set, else an interior one
// named by FormID.
type CellID struct {
	Exterior bool
	FormID   uint32 // interior form, or the exterior's worldspace
	GridX    int16
	GridY    int16
}

func (w *wireWriter) cell(c CellID) *wireWriter {
	if !c.Exterior {
		return w.u8(1).u32(c.FormID)
	}
	return w.u8(2).u32(c.FormID).u16(uint16(c.GridX)).u16(uint16(c.GridY))
}

type Vec3 struct{ X, Y, Z float32 }

type PlayerVitals struct {
	Level                   uint16
	Health, MaxHealth, Rads float32
}

func requestMessage(requestID uint64, requestKind byte) []byte {
	return newMessage(reliableMagic, msgRequest).u64(requestID).u8(requestKind).b
}

// connectLocalMessage proves the key's identity by signing the label, the
// server's challenge and the public key.
func connectLocalMessage(key ed25519.PrivateKey, challenge []byte, username string) []byte {
	public := key.Public().(ed25519.PublicKey)
	signature := ed25519.Sign(key, proofMessage(challenge, public))
	return newMessage(reliableMagic, msgConnectLocal).raw(public).raw(signature).str(username).b
}

// connectKernelMessage carries the backend's attestation document as a byte
// vector and the player's proof signature, made with the attested key.
func connectKernelMessage(attestation []byte, signature []byte) []byte {
	return newMessage(reliableMagic, msgConnectKernel).u16(uint16(len(attestation))).raw(attestation).raw(signature).b
}

func proofMessage(challenge []byte, public ed25519.PublicKey) []byte {
	message := append([]byte(playerProofLabel), challenge...)
	return append(message, public...)
}

func enterCellMessage(player uint64, cell CellID) []byte {
	// No portable cell name: the option tag 0.
	return newMessage(reliableMagic, msgEnterCell).u64(player).cell(cell).u8(0).b
}

func reportVitalsMessage(v PlayerVitals) []byte {
	return newMessage(reliableMagic, msgReportVitals).u16(v.Level).f32(v.Health).f32(v.MaxHealth).f32(v.Rads).b
}

// PlayerSnapshot is the player snapshot datagram's payload.
type PlayerSnapshot struct {
	PlayerID          uint64
	Cell              CellID
	MovementSequence  uint32
	Position          Vec3
	Rotation          Vec3
	Velocity          Vec3
	AnimationSequence uint32
	Locomotion        byte
	Flags             byte // bit 0 weapon drawn, 1 aiming, 2 dead, 3 wristpad open
	AimPitch          float32
	WorldTick         uint32
}

func encodeSnapshot(s PlayerSnapshot) []byte {
	w := newMessage(datagramMagic, 1).u64(s.PlayerID).cell(s.Cell)
	w.u32(s.MovementSequence).vec3(s.Position).vec3(s.Rotation).vec3(s.Velocity)
	return w.u32(s.AnimationSequence).u8(s.Locomotion).u8(s.Flags).f32(s.AimPitch).u32(s.WorldTick).b
}

// ---- Reading

var errShort = errors.New("message too short")

type wireReader struct {
	b   []byte
	err error
}

func (r *wireReader) take(n int) []byte {
	if r.err != nil || len(r.b) < n {
		r.err = errShort
		return make([]byte, n)
	}
	v := r.b[:n]
	r.b = r.b[n:]
	return v
}

func (r *wireReader) u8() byte     { return r.take(1)[0] }
func (r *wireReader) u16() uint16  { return binary.LittleEndian.Uint16(r.take(2)) }
func (r *wireReader) u32() uint32  { return binary.LittleEndian.Uint32(r.take(4)) }
func (r *wireReader) u64() uint64  { return binary.LittleEndian.Uint64(r.take(8)) }
func (r *wireReader) f32() float32 { return math.Float32frombits(r.u32()) }
func (r *wireReader) vec3() Vec3   { return Vec3{r.f32(), r.f32(), r.f32()} }
func (r *wireReader) str() string  { return string(r.take(int(r.u16()))) }

func (r *wireReader) cell() CellID {
	switch tag := r.u8(); tag {
	case 1:
		return CellID{FormID: r.u32()}
	case 2:
		return CellID{Exterior: true, FormID: r.u32(), GridX: int16(r.u16()), GridY: int16(r.u16())}
	default:
		if r.err == nil {
			r.err = fmt.Errorf("cell kind %d", tag)
		}
		return CellID{}
	}
}

// header checks magic, version and kind and returns a reader at offset 7.
func header(b []byte, magic string, kind byte) (*wireReader, error) {
	if len(b) < 7 || string(b[:4]) != magic || binary.LittleEndian.Uint16(b[4:]) != protocolVersion {
		return nil, fmt.Errorf("bad header: % x", b[:min(len(b), 7)])
	}
	if b[6] != kind {
		return nil, fmt.Errorf("kind %#x, want %#x", b[6], kind)
	}
	return &wireReader{b: b[7:]}, nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func decodeSnapshot(b []byte) (PlayerSnapshot, error) {
	r, err := header(b, datagramMagic, 1)
	if err != nil {
		return PlayerSnapshot{}, err
	}
	s := PlayerSnapshot{PlayerID: r.u64(), Cell: r.cell()}
	s.MovementSequence, s.Position, s.Rotation, s.Velocity = r.u32(), r.vec3(), r.vec3(), r.vec3()
	s.AnimationSequence, s.Locomotion, s.Flags, s.AimPitch, s.WorldTick = r.u32(), r.u8(), r.u8(), r.f32(), r.u32()
	if r.err == nil && len(r.b) != 0 {
		r.err = fmt.Errorf("%d trailing bytes", len(r.b))
	}
	return s, r.err
}

// ServerEvent is a reliable server event with its payload left undecoded.
type ServerEvent struct {
	CellDomain *CellID // nil for the global domain
	Sequence   uint64
	Kind       byte
	Payload    []byte
}

func decodeEvent(b []byte) (ServerEvent, error) {
	r, err := header(b, reliableMagic, serverEventKind)
	if err != nil {
		return ServerEvent{}, err
	}
	var ev ServerEvent
	switch domain := r.u8(); domain {
	case 1:
	case 2:
		c := r.cell()
		ev.CellDomain = &c
	default:
		return ev, fmt.Errorf("event domain %d", domain)
	}
	ev.Sequence, ev.Kind, ev.Payload = r.u64(), r.u8(), r.b
	return ev, r.err
}

// Joined decodes a PlayerJoined payload: the player, the name and the avatar URL.
func (ev ServerEvent) Joined() (uint64, string, string, error) {
	r := &wireReader{b: ev.Payload}
	player, name, avatar := r.u64(), r.str(), r.str()
	return player, name, avatar, r.err
}

// Player is the first field of most player events' payloads.
func (ev ServerEvent) Player() uint64 {
	r := &wireReader{b: ev.Payload}
	return r.u64()
}

func (ev ServerEvent) Vitals() (uint64, PlayerVitals, error) {
	r := &wireReader{b: ev.Payload}
	player := r.u64()
	v := PlayerVitals{Level: r.u16(), Health: r.f32(), MaxHealth: r.f32(), Rads: r.f32()}
	return player, v, r.err
}

func (ev ServerEvent) PlayerAndCell() (uint64, CellID, error) {
	r := &wireReader{b: ev.Payload}
	player := r.u64()
	return player, r.cell(), r.err
}

// ServerResponse is a response frame with its payload left undecoded.
type ServerResponse struct {
	RequestID uint64
	Kind      byte
	Payload   []byte
}

func decodeResponse(b []byte) (ServerResponse, error) {
	r, err := header(b, reliableMagic, serverResponseKind)
	if err != nil {
		return ServerResponse{}, err
	}
	resp := ServerResponse{RequestID: r.u64(), Kind: r.u8()}
	resp.Payload = r.b
	return resp, r.err
}

// Rejection returns the status and message of a Rejected response.
func (resp ServerResponse) Rejection() (byte, string, error) {
	if resp.Kind != responseRejected {
		return 0, "", fmt.Errorf("response kind %d is not a rejection", resp.Kind)
	}
	r := &wireReader{b: resp.Payload}
	return r.u8(), r.str(), r.err
}

// A placed reference's identity: its plug-in and form, in an interior cell
// of the same plug-in.
func placedReference(plugin string, form, cellForm uint32) []byte {
	return (&wireWriter{}).u8(referenceStaticPlaced).str(plugin).u32(form).syncInterior(plugin, cellForm).u8(0).b
}
