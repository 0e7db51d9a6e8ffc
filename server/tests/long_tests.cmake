# Read by CTest as it lists the tests. A first run (a clean clone, as CI is)
# has no timings of its own, so CTest starts the tests in the order they are
# declared, and a test of minutes started last makes the run that much
# longer. These start first. The figures are from a sanitizer build with a
# second run sharing the machine; a name that no longer exists is ignored.
#
# They are bound by the processor, so a machine shared by other work
# stretches them in proportion: with seven such jobs on eight cores each of
# them passed the 300 s every other test is given. Their limit is 900 s,
# which only a hang reaches.
foreach(test IN ITEMS
    SoundnessSimulation.ReachesEveryListedPath                                       # 200 s
    IdentityRoomTest.EightAddressesThatFillBothTablesCostANewPlayerNothing           # 116 s
    RestoredShares.AForgottenIdentitysRecordsStayChargedToItsAddress                 # 114 s
    WorldMutationTest.VisitorsLeaveTheSimulatorRoomInItsOwnCell                      # 51 s
    WorldMutationShareTest.AReporterAndItsAddressHoldTheirSharesAndAReplacementMovesTheCharge  # 29 s
    QuestStore.AFloodOverTheSlash64sOfOneSlash48HoldsOneNetworksShare                # 29 s
    SoundnessSimulation.HonestPlayersAloneMeetNoRefusal                              # 27 s
    IdentityTable.AHouseholdsIdentitiesSurviveAFloodFromTheSlash64sOfOneSlash48      # 24 s
    QuestStore.TheServerAndEachAddressBlockHoldTheirShare                            # 21 s
    SoundnessSimulation.HonestPlayersAloneMeetNoRefusalMoreSeeds)                    # 17 s
  # One call per name: a call naming a test that is not there sets nothing.
  set_tests_properties(${test} PROPERTIES COST 100 TIMEOUT 900)
endforeach()

# The hostile seeds of the simulation, ten seeds a test (10 to 80 s each with
# the machine's cores all busy), named as the test program lists them.
foreach(first RANGE 1 191 10)
  math(EXPR last "${first} + 9")
  set_tests_properties(
    "SoundnessSimulation/HostileSeeds.HonestDataHoldsBesideHostilePlayers/Seeds${first}To${last}  # GetParam() = ${first}"
    PROPERTIES COST 100 TIMEOUT 900)
endforeach()
