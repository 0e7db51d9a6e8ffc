package e2e

import (
	"bytes"
	"strings"
	"syscall"
	"testing"
	"time"
)

// Portable cell ids and the records under them across a changed load order
// and across restarts: the hall, its settler and the griefer of
// cell_name_grace_test.go.

// expectSettlerListed: the hall's roster, asked for by its id, lists the
// settler alive.
func expectSettlerListed(t *testing.T, honest graceHallPlayer) {
	t.Helper()
	answer := honest.client.RequestWith(requestActorRosterSnapshot, syncCell(graceHall.FormID))
	if answer.Kind != responseActorRosterSnapshot || !bytes.Contains(answer.Payload, rosterEntryOf(honest.settler, 0)) {
		t.Errorf("the hall's roster answers kind %d % x, without the settler", answer.Kind, answer.Payload)
	}
}

// The hall's player restarts its game with one more plug-in ahead, so the
// hall is another local cell; it joins again with the same key and enters
// the hall under its id, well within the hall's grace. It last simulated
// the hall under that id and nobody uses the hall: its entry moves the id,
// with the settler, at once. A visitor who only stood in the hall and named
// a made-up cell by its id while the hall was out of use has no such right.
func TestVyrCellIdMovesWithItsSimulatorUnderAnotherLoadOrder(t *testing.T) {
	s := startGameServer(t, 0)
	key := newKey(t)
	honest := settleGraceHall(t, s.Addr, key)
	honest.client.MustSend(worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, false), 0), okAck)

	visitor := dialGameFrom(t, "127.0.0.3", s.Addr)
	visitorID := visitor.Join("visitor")
	visitor.MustSend(enterCellWithSyncMessage(visitorID, graceHall, griefPlugin), okAck)
	visitor.MustSend(newMessage(reliableMagic, msgLeaveCell).u64(visitorID).b, okAck)

	_ = honest.client.Conn.CloseWithError(0, "")
	s.WaitLog("player disconnected")
	visitor.MustSend(newMessage(reliableMagic, msgEnterCell).u64(visitorID).cell(graceMadeUp).u8(1).
		syncInterior(griefPlugin, graceHall.FormID).b, okAck)
	if answer := visitor.Send(worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, true), 0)); answer != errorAck {
		t.Errorf("the visitor's door report under the hall's id, from a made-up cell, was answered %q", answer)
	}

	renumbered := CellID{FormID: 0x01000000 | graceHall.FormID}
	again := DialGame(t, s.Addr, key)
	if id := again.Join("honest"); id != honest.id {
		t.Fatalf("joined again as player %d, was %d", id, honest.id)
	}
	honest.client = again
	again.MustSend(newMessage(reliableMagic, msgEnterCell).u64(honest.id).cell(renumbered).u8(1).
		syncInterior(griefPlugin, graceHall.FormID).b, okAck)
	expectHallKept(t, honest)
	expectSettlerListed(t, honest)
	expectGriefersListingRefused(t, visitor, honest.settler)
}

// The hall's player reports a door there (a save follows), walks into a
// second hall under its own id and stays; the server then ends without
// saving, killed or stopped with SIGTERM. Entering the second hall was a
// change the save took: after the restart a griefer back first cannot take
// that id for a made-up cell, and the player's door report there is
// accepted.
func TestVyrCellEnteredAfterTheLastSaveKeepsItsIdAcrossARestart(t *testing.T) {
	secondHall := CellID{FormID: 0x7B02}
	for _, end := range []struct {
		name   string
		signal syscall.Signal
	}{{"killed", syscall.SIGKILL}, {"sigterm", syscall.SIGTERM}} {
		t.Run(end.name, func(t *testing.T) {
			dir := t.TempDir()
			config := gameConfig(0)
			first := launchListening(t, dir, config)
			logOutputOnFailure(t, first)
			key := newKey(t)
			honest := DialGame(t, first.Addr, key)
			id := honest.Join("honest")
			honest.MustSend(enterCellWithSyncMessage(id, graceHall, griefPlugin), okAck)
			honest.MustSend(worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, true), 0), okAck)
			honest.MustSend(enterCellWithSyncMessage(id, secondHall, griefPlugin), okAck)
			if err := first.cmd.Process.Signal(end.signal); err != nil {
				t.Fatal(err)
			}
			<-first.done
			_ = first.cmd.Wait()

			second := launchListening(t, dir, config)
			logOutputOnFailure(t, second)
			griefer := dialGameFrom(t, "127.0.0.3", second.Addr)
			grieferID := griefer.Join("griefer")
			griefer.MustSend(newMessage(reliableMagic, msgEnterCell).u64(grieferID).cell(graceMadeUp).u8(1).
				syncInterior(griefPlugin, secondHall.FormID).b, okAck)
			if answer := griefer.Send(worldReport(openStateMutation(griefPlugin, secondHall.FormID, 0xD02, true), 0)); answer != errorAck {
				t.Errorf("the griefer's door report under the second hall's id was answered %q", answer)
			}

			honest = DialGame(t, second.Addr, key)
			if again := honest.Join("honest"); again != id {
				t.Fatalf("joined again as player %d, was %d", again, id)
			}
			honest.MustSend(enterCellWithSyncMessage(id, secondHall, griefPlugin), okAck)
			if answer := honest.Send(worldReport(openStateMutation(griefPlugin, secondHall.FormID, 0xD02, true), 0)); answer != okAck {
				t.Errorf("the door report back in the second hall was answered %q", answer)
			}
		})
	}
}

// The hall's player is away longer than the grace (3 s here), so the
// griefer waiting under the hall's id takes it, as the grace's price says,
// and reports a door under it (a save follows). The settler stays in the
// hall, where the griefer was never: its report of the settler's death is
// refused, and still after a kill and a restart, as the save keeps the
// settler's local cell.
func TestVyrSettlerKeepsItsCellAcrossARestartAfterItsIdMoved(t *testing.T) {
	dir := t.TempDir()
	config := gameConfig(0) + "\n[authority]\ncell_name_grace_secs = 3\n"
	first := launchListening(t, dir, config)
	logOutputOnFailure(t, first)
	honest := settleGraceHall(t, first.Addr, newKey(t))
	griefer := graceGriefer(t, first.Addr)

	outside := CellID{Exterior: true, FormID: 0x3C, GridX: 4, GridY: 4}
	enterOutside := newMessage(reliableMagic, msgEnterCell).u64(honest.id).cell(outside).u8(1).
		syncExterior(griefPlugin, outside).b
	honest.client.MustSend(enterOutside, okAck)
	// Waiting ids are handed over as the server handles a message.
	const moved = "portable cell id moved to the cell of its oldest waiting report"
	for deadline := time.Now().Add(60 * time.Second); !strings.Contains(first.Output(), moved); {
		if time.Now().After(deadline) {
			t.Fatalf("no log line %q within 60 s", moved)
		}
		honest.client.MustSend(enterOutside, okAck)
		time.Sleep(100 * time.Millisecond)
	}
	griefer.MustSend(worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, true), 0), okAck)
	expectSettlerNotKilledBy(t, griefer, honest.settler)
	first.Kill(t)

	second := launchListening(t, dir, config)
	logOutputOnFailure(t, second)
	griefer = graceGriefer(t, second.Addr)
	expectSettlerNotKilledBy(t, griefer, honest.settler)
}

// expectSettlerNotKilledBy: the griefer, simulating its made-up cell under
// the hall's id, seeds that id's roster with the settler dead and reports
// the settler killed there; the report is refused and the roster does not
// list the settler.
func expectSettlerNotKilledBy(t *testing.T, griefer *GameClient, settler []byte) {
	t.Helper()
	cell := syncCell(graceHall.FormID)
	griefer.Send(rosterSeed(cell, rosterEntryOf(settler, 1)))
	if answer := griefer.Send(rosterChange(cell, rosterUpserted, rosterEntryOf(settler, 1))); answer != errorAck {
		t.Errorf("the griefer's roster change listing the settler dead was answered %q", answer)
	}
	answer := griefer.RequestWith(requestActorRosterSnapshot, cell)
	if answer.Kind != responseActorRosterSnapshot || bytes.Contains(answer.Payload, settler) {
		t.Errorf("the roster under the hall's id answers kind %d % x, with the settler", answer.Kind, answer.Payload)
	}
}

// The hall's player leaves it for longer than the grace (3 s here); the
// griefer waiting under the hall's id keeps sending a door report under it,
// refused while the hall holds the id. The tick that refuses one hands the
// id over to the griefer's cell, and that hand-over is saved though the
// report was refused: killed right after, the server comes back (with a
// grace of 600 s) with the id naming the griefer's cell, so a griefer's
// door report under it is accepted at once.
func TestVyrIdHandedOverBesideARefusedReportIsKeptAcrossAKill(t *testing.T) {
	dir := t.TempDir()
	first := launchListening(t, dir, gameConfig(0)+"\n[authority]\ncell_name_grace_secs = 3\n")
	logOutputOnFailure(t, first)
	honest := DialGame(t, first.Addr, newKey(t))
	id := honest.Join("honest")
	honest.MustSend(enterCellWithSyncMessage(id, graceHall, griefPlugin), okAck)
	griefer := graceGriefer(t, first.Addr)
	outside := CellID{Exterior: true, FormID: 0x3C, GridX: 4, GridY: 4}
	honest.MustSend(newMessage(reliableMagic, msgEnterCell).u64(id).cell(outside).u8(1).
		syncExterior(griefPlugin, outside).b, okAck)

	door := worldReport(openStateMutation(griefPlugin, graceHall.FormID, 0xD00, true), 0)
	const moved = "portable cell id moved to the cell of its oldest waiting report"
	for deadline := time.Now().Add(60 * time.Second); !strings.Contains(first.Output(), moved); {
		if time.Now().After(deadline) {
			t.Fatalf("no log line %q within 60 s", moved)
		}
		// Answered once what its tick asked to save is written.
		griefer.Send(door)
		time.Sleep(100 * time.Millisecond)
	}
	first.Kill(t)

	second := launchListening(t, dir, gameConfig(0))
	logOutputOnFailure(t, second)
	griefer = graceGriefer(t, second.Addr)
	if answer := griefer.Send(door); answer != okAck {
		t.Errorf("after the kill, the griefer's door report under the id handed over was answered %q", answer)
	}
}
