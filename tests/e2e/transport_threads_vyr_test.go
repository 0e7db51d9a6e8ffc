// Scenarios of the game road against servers on four transport threads:
// each player's connection is owned by one of them, so joins, relays between
// players, replaced connections, refusals, closes and restarts cross
// threads, while the session stays on one.
package e2e

import "testing"

// withTransportThreads runs a scenario whose servers start with n transport
// threads.
func withTransportThreads(t *testing.T, n int, scenario func(*testing.T)) {
	previous := e2eTransportThreads
	e2eTransportThreads = n
	t.Cleanup(func() { e2eTransportThreads = previous })
	scenario(t)
}

func TestVyrThreadsPlayersJoinAndSeeEachOther(t *testing.T) {
	withTransportThreads(t, 4, TestVyrGamePlayersJoinAndSeeEachOther)
}

func TestVyrThreadsSecondConnectionReplacesTheFirst(t *testing.T) {
	withTransportThreads(t, 4, TestVyrGameSecondConnectionReplacesTheFirst)
}

func TestVyrThreadsRefusedProofsCloseTheConnection(t *testing.T) {
	withTransportThreads(t, 4, TestVyrGameRefusedProofsCloseTheConnection)
}

func TestVyrThreadsWorldMutationIsRelayed(t *testing.T) {
	withTransportThreads(t, 4, TestVyrWorldMutationIsRelayedAndAnsweredForItsCell)
}

func TestVyrThreadsPartyInviteAndChat(t *testing.T) {
	withTransportThreads(t, 4, TestVyrPartyInviteAndChatReachThePlayers)
}

func TestVyrThreadsDatagramBurstIsTakenInOrder(t *testing.T) {
	withTransportThreads(t, 4, TestVyrDatagramBurstIsTakenInOrder)
}

func TestVyrThreadsRestartKeepsPlayerIds(t *testing.T) {
	withTransportThreads(t, 4, TestVyrRestartKeepsPlayerIds)
}

func TestVyrThreadsQueryAnswers(t *testing.T) {
	withTransportThreads(t, 4, TestVyrQueryAnswersWithProfileRosterAndSignature)
}

func TestVyrThreadsIdleConnectionTimesOut(t *testing.T) {
	withTransportThreads(t, 4, TestVyrIdleConnectionTimesOut)
}
