package e2e

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"testing"
	"time"
)

// Wire kinds of actors, loose objects, held objects and furniture.
const (
	datagramHeldObjectMoved = 2
	datagramObjectTransform = 3
	datagramActorTransform  = 4

	msgReportHeldObjectGrabbed  = 12
	msgReportHeldObjectReleased = 13
	msgClaimFurniture           = 26
	msgReleaseFurniture         = 27

	evRemoteHeldObjectGrabbed  = 15
	evRemoteHeldObjectReleased = 16
	evHeldObjectGrabRejected   = 17
	evRemoteFurnitureOccupied  = 31
	evRemoteFurnitureVacated   = 32
	evFurnitureClaimRejected   = 33
)

func actorTransformDatagram(authority uint64, plugin string, cellForm uint32, actor []byte, sequence uint32, at Vec3) []byte {
	w := newMessage(datagramMagic, datagramActorTransform).u64(authority).syncInterior(plugin, cellForm).raw(actor)
	// position, rotation, velocity, then the posture: flags, gait, aim pitch
	return w.u32(sequence).vec3(at).vec3(Vec3{0, 0, 1}).vec3(Vec3{1, 0, 0}).u8(0).u8(2).f32(0).b
}

func heldObjectMovedDatagram(holder uint64, reference []byte, sequence uint32, at Vec3) []byte {
	return newMessage(datagramMagic, datagramHeldObjectMoved).u64(holder).raw(reference).u32(sequence).vec3(at).vec3(Vec3{0, 0, 2}).b
}

func objectTransformDatagram(authority uint64, reference []byte, plugin string, cellForm uint32, at Vec3, atRest bool) []byte {
	w := newMessage(datagramMagic, datagramObjectTransform).u64(authority).raw(reference).syncInterior(plugin, cellForm)
	rest := byte(0)
	if atRest {
		rest = 1
	}
	return w.u32(1).vec3(at).vec3(Vec3{}).u8(rest).b
}

// SendDatagram sends one datagram as it is.
func (c *GameClient) SendDatagram(data []byte) {
	c.t.Helper()
	if err := c.Conn.SendMessage(data); err != nil {
		c.t.Fatalf("send datagram: %v", err)
	}
}

// WaitDatagram returns the next datagram of the kind, passing over the others.
func (c *GameClient) WaitDatagram(kind byte) []byte {
	c.t.Helper()
	deadline := time.After(10 * time.Second)
	for {
		select {
		case data := <-c.Datagrams:
			if len(data) > 6 && data[6] == kind {
				return data
			}
		case <-deadline:
			c.t.Fatalf("player %d: no datagram of kind %d within 10 s", c.PlayerID, kind)
			return nil
		}
	}
}

// An actor's movement from the game that simulates its cell reaches the
// other player unchanged; the same report from a player who does not
// simulate the cell is dropped.
func TestVyrActorTransformsComeFromTheCellsSimulator(t *testing.T) {
	const plugin = "Base.esm"
	hall := CellID{FormID: 0x410}
	s, alice, bob, aliceID, bobID := twoInCell(t, hall, plugin)
	actor := placedReference(plugin, 0xA1, hall.FormID)

	bob.SendDatagram(actorTransformDatagram(bobID, plugin, hall.FormID, actor, 1, Vec3{9, 9, 9}))
	if line := s.WaitLog("actor transform dropped: sender is not cell authority"); logField(line, "authority") != fmt.Sprint(bobID) {
		t.Errorf("drop line: %s", line)
	}

	sent := actorTransformDatagram(aliceID, plugin, hall.FormID, actor, 2, Vec3{1, 2, 3})
	alice.SendDatagram(sent)
	if got := bob.WaitDatagram(datagramActorTransform); !bytes.Equal(got, sent) {
		t.Fatalf("relayed % x, want % x", got, sent)
	}
	// Bob's dropped transform never reached alice: the first actor
	// transform she could see would be hers, which is not sent back.
	select {
	case data := <-alice.Datagrams:
		if len(data) > 6 && data[6] == datagramActorTransform {
			t.Fatalf("alice got an actor transform % x", data)
		}
	default:
	}
}

// Bob picks a crate up, carries it, and throws it: alice sees the grab, the
// carried movement and the release, cannot grab it herself meanwhile, and
// bob's game moves the thrown crate although alice simulates the cell. When
// bob leaves holding it again, alice is told it dropped where it was last.
func TestVyrHeldObjectGrabMoveReleaseAndDisconnect(t *testing.T) {
	const plugin = "Base.esm"
	store := CellID{FormID: 0x420}
	s, alice, bob, _, bobID := twoInCell(t, store, plugin)
	crate := placedReference(plugin, 0xC0, store.FormID)
	grab := (&wireWriter{}).raw(crate).vec3(Vec3{1, 2, 3}).vec3(Vec3{0, 0, 1}).b

	bob.MustSend(newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(grab).b, okAck)
	grabbed := alice.WaitEvent(evRemoteHeldObjectGrabbed, nil)
	if want := binary.LittleEndian.AppendUint64(nil, bobID); !bytes.Equal(grabbed.Payload, append(want, grab...)) {
		t.Fatalf("grab event % x", grabbed.Payload)
	}

	moved := heldObjectMovedDatagram(bobID, crate, 1, Vec3{4, 5, 6})
	bob.SendDatagram(moved)
	if got := alice.WaitDatagram(datagramHeldObjectMoved); !bytes.Equal(got, moved) {
		t.Fatalf("carried movement % x, want % x", got, moved)
	}

	alice.MustSend(newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(grab).b, okAck)
	rejected := alice.WaitEvent(evHeldObjectGrabRejected, nil)
	if want := append(append([]byte{}, crate...), binary.LittleEndian.AppendUint64(nil, bobID)...); !bytes.Equal(rejected.Payload, want) {
		t.Fatalf("rejection % x, want % x", rejected.Payload, want)
	}

	release := (&wireWriter{}).raw(crate).vec3(Vec3{4, 5, 6}).vec3(Vec3{0, 0, 1}).vec3(Vec3{0, 7, 0}).b
	bob.MustSend(newMessage(reliableMagic, msgReportHeldObjectReleased).raw(release).b, okAck)
	released := alice.WaitEvent(evRemoteHeldObjectReleased, nil)
	if want := binary.LittleEndian.AppendUint64(nil, bobID); !bytes.Equal(released.Payload, append(want, release...)) {
		t.Fatalf("release event % x", released.Payload)
	}
	flying := objectTransformDatagram(bobID, crate, plugin, store.FormID, Vec3{4, 12, 6}, false)
	bob.SendDatagram(flying)
	if got := alice.WaitDatagram(datagramObjectTransform); !bytes.Equal(got, flying) {
		t.Fatalf("thrown crate % x, want % x", got, flying)
	}

	bob.MustSend(newMessage(reliableMagic, msgReportHeldObjectGrabbed).raw(grab).b, okAck)
	alice.WaitEvent(evRemoteHeldObjectGrabbed, nil)
	bob.SendDatagram(heldObjectMovedDatagram(bobID, crate, 2, Vec3{30, 40, 50}))
	alice.WaitDatagram(datagramHeldObjectMoved)
	_ = bob.Conn.CloseWithError(0, "bye")
	dropped := alice.WaitEvent(evRemoteHeldObjectReleased, nil)
	// holder, the crate, its last position and rotation, and no velocity
	want := (&wireWriter{}).u64(bobID).raw(crate).vec3(Vec3{30, 40, 50}).vec3(Vec3{0, 0, 2}).vec3(Vec3{}).b
	if !bytes.Equal(dropped.Payload, want) {
		t.Fatalf("release on disconnect % x, want % x", dropped.Payload, want)
	}
	if line := s.WaitLog("held object force released"); logField(line, "player_id") != fmt.Sprint(bobID) {
		t.Errorf("force release line: %s", line)
	}
}

// One player per seat: alice sits, bob's claim of her seat is refused naming
// her, and once she stands up bob sits there.
func TestVyrFurnitureSeatIsClaimedOnceAndReleased(t *testing.T) {
	const plugin = "Base.esm"
	tavern := CellID{FormID: 0x430}
	_, alice, bob, aliceID, bobID := twoInCell(t, tavern, plugin)
	chair := placedReference(plugin, 0xCA, tavern.FormID)
	seat := (&wireWriter{}).raw(chair).u32(1).b

	alice.MustSend(newMessage(reliableMagic, msgClaimFurniture).raw(seat).b, okAck)
	occupied := bob.WaitEvent(evRemoteFurnitureOccupied, nil)
	if want := append(binary.LittleEndian.AppendUint64(nil, aliceID), seat...); !bytes.Equal(occupied.Payload, want) {
		t.Fatalf("occupied % x, want % x", occupied.Payload, want)
	}

	bob.MustSend(newMessage(reliableMagic, msgClaimFurniture).raw(seat).b, okAck)
	rejected := bob.WaitEvent(evFurnitureClaimRejected, nil)
	if want := append(append([]byte{}, seat...), binary.LittleEndian.AppendUint64(nil, aliceID)...); !bytes.Equal(rejected.Payload, want) {
		t.Fatalf("rejection % x, want % x", rejected.Payload, want)
	}

	alice.MustSend(newMessage(reliableMagic, msgReleaseFurniture).raw(chair).b, okAck)
	vacated := bob.WaitEvent(evRemoteFurnitureVacated, nil)
	if want := append(binary.LittleEndian.AppendUint64(nil, aliceID), chair...); !bytes.Equal(vacated.Payload, want) {
		t.Fatalf("vacated % x, want % x", vacated.Payload, want)
	}
	bob.MustSend(newMessage(reliableMagic, msgClaimFurniture).raw(seat).b, okAck)
	if got := alice.WaitEvent(evRemoteFurnitureOccupied, nil); got.Player() != bobID {
		t.Fatalf("occupant %d, want %d", got.Player(), bobID)
	}
}
