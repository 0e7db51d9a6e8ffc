package e2e

import (
	"testing"
)

// A lone honest player stands in its hall under the hall's portable id,
// simulates it, created an actor there with 20 items in its pockets and
// seeded the hall's roster. A griefer on another address enters a made-up
// cell under the hall's id, which is refused as the hall is in use. The
// honest player walks out through a door and back in: the hall keeps its
// id, so the honest player's roster seed, door report and chest seed are
// accepted, and the griefer's reports under the id reach nothing of the
// hall (its roster, the actor's pockets, the chest).
func TestVyrRefusedCellNameDoesNotTakeALonePlayersCell(t *testing.T) {
	const plugin = griefPlugin
	hall, madeUp := CellID{FormID: 0x7A01}, CellID{FormID: 0x7A09}
	cell := syncCell(hall.FormID)
	s := startGameServer(t, 0)

	honest := DialGame(t, s.Addr, newKey(t))
	honestID := honest.Join("honest")
	honest.MustSend(enterCellWithSyncMessage(honestID, hall, plugin), okAck)
	create := (&wireWriter{}).u64(1).str(plugin).u32(0xA0).syncInterior(plugin, hall.FormID).
		vec3(Vec3{1, 2, 3}).vec3(Vec3{}).u32(1).b
	created := honest.RequestWith(requestCreateActor, create)
	if created.Kind != responseCreatedReference || len(created.Payload) < 18 || created.Payload[8] != outcomeCreated {
		t.Fatalf("actor creation answered kind %d % x", created.Kind, created.Payload)
	}
	actor := created.Payload[9:]
	pockets := (&wireWriter{}).u8(containerRuntimeRef).raw(actor[1:9]).b
	seedOf := func(container []byte, count uint32) []byte {
		return containerStack((&wireWriter{}).raw(container).u64(0).u16(1), 0xBEEF).u32(count).b
	}
	if seeded := honest.RequestWith(requestSeedContainerSnapshot, seedOf(pockets, 20)); seeded.Kind != responseSeedContainerSnapshot ||
		seeded.Payload[0] != seedAccepted {
		t.Fatalf("the actor's pockets were seeded with kind %d % x", seeded.Kind, seeded.Payload)
	}
	honest.MustSend(rosterSeed(cell, rosterEntryOf(actor, 0)), okAck)

	griefer := dialGameFrom(t, "127.0.0.3", s.Addr)
	grieferID := griefer.Join("griefer")
	griefer.MustSend(newMessage(reliableMagic, msgEnterCell).u64(grieferID).cell(madeUp).u8(1).
		syncInterior(plugin, hall.FormID).b, okAck)

	// Out through the door and back in.
	outside := CellID{Exterior: true, FormID: 0x3C, GridX: 4, GridY: 4}
	honest.MustSend(newMessage(reliableMagic, msgEnterCell).u64(honestID).cell(outside).u8(1).
		syncExterior(plugin, outside).b, okAck)
	honest.MustSend(enterCellWithSyncMessage(honestID, hall, plugin), okAck)

	if answer := honest.Send(rosterSeed(cell, rosterEntryOf(actor, 0))); answer != okAck {
		t.Errorf("the honest roster seed after re-entering was answered %q", answer)
	}
	if answer := honest.Send(worldReport(openStateMutation(plugin, hall.FormID, 0xD00, true), 0)); answer != okAck {
		t.Errorf("the honest door report after re-entering was answered %q", answer)
	}
	chest := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(plugin, 0xC4, hall.FormID)).b
	if seeded := honest.RequestWith(requestSeedContainerSnapshot, seedOf(chest, 3)); seeded.Kind != responseSeedContainerSnapshot ||
		seeded.Payload[0] != seedAccepted {
		t.Errorf("the honest chest seed after re-entering was answered kind %d % x", seeded.Kind, seeded.Payload)
	}

	// The griefer's reports under the hall's id are checked against the hall.
	griefer.MustSend(rosterSeed(cell, rosterEntryOf(actor, 1)), errorAck)
	griefer.MustSend(rosterChange(cell, rosterUpserted, rosterEntryOf(actor, 1)), errorAck)
	griefer.MustSend(worldReport(openStateMutation(plugin, hall.FormID, 0xD00, false), 0), errorAck)
	crate := (&wireWriter{}).u8(containerStaticReference).raw(placedReference(plugin, 0xC5, hall.FormID)).b
	if seeded := griefer.RequestWith(requestSeedContainerSnapshot, seedOf(crate, 999)); seeded.Kind == responseSeedContainerSnapshot &&
		seeded.Payload[0] == seedAccepted {
		t.Error("the griefer seeded a container of the hall")
	}
	snapshot := honest.RequestWith(requestContainerSnapshot, pockets)
	if snapshot.Kind != responseContainerSnapshot || itemCount(snapshot.Payload, len(pockets), 0xBEEF) != 20 {
		t.Errorf("the actor's pockets answer kind %d % x, want 20 of the item", snapshot.Kind, snapshot.Payload)
	}
}
