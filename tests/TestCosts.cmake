# What the long ctest entries take, in seconds, for ctest's COST property: a run starts the
# costliest entries first. A cold run (a fresh tree: no Testing/Temporary/CTestCostData.txt yet)
# would otherwise start them in the order they are declared, and end waiting for the last long
# one alone. A tree that has timed a run of its own orders the other entries by that timing; these
# keep the cost given here.
#
# Measured by ctest itself: each figure is the third field of the entry's line in
# Testing/Temporary/CTestCostData.txt after one whole run (`ctest -j4`, the file removed before),
# in the plain tree (entries of 4 s or more) and in the sanitizer tree (8 s or more); see "What the
# two commands cost" in docs/performance.md. An entry renamed or gone is only no longer ordered
# first; the names of the tests found in the executables carry the printed parameter, if any.

set(QUORVEL_TEST_COSTS
  integration.http.HttpPeerTest.WhatARealNetworkDoesCostsBoundedDescriptorsAndTimeAndNeverAFalseReply 69
  unit.storage.whole 32
  integration.reliability.ReliabilityTest.HostEndpointFaultsLoseNoForwardedPosition 20
  integration.real_clock.HostOnTheRealClockTest.OverlappingExchangesAreEachAnsweredOnceAndEveryHeardPositionArrives 19
  unit.platform.whole 19
  unit.motion.whole 17
  unit.visits.whole 17
  integration.reliability.ReliabilityTest.BackendFaultsOfEveryClassAndRevokedTokens 16
  unit.facade.whole 14
  unit.simulator.whole 13
  integration.real_clock.KilledHostTest.EveryPositionHeardReachesTheBackendUnderOneDevice 13
  integration.http.HttpWireTest.WhatIsNoReplyOrPassesABoundFailsAndSaysWhy 11
  unit.host_services.whole 11
  integration.http.HttpPeerTest.AKeptConnectionWithAStrayReplyIsNotUsedWhileOtherExchangesRun 10
  unit.motion.LabelledDayTest.TheFusedTypeAgreesWithTheLabels 10
  integration.replay.ReplayTest.TheResultAndAuditLinesSayWhatBecameOfThePositions 9
  integration.replay.ReplayTest.ASignalStopsTheReplayWithAFailureAndLeavesNoTemporaryFolder 8
  scripts.check_includes 7
  unit.tracking.whole 6
  unit.platform.CoreDataTest.ALockedFileIsWaitedForABoundedTimeOnceAndIsNoDamage 5
  integration.storage.ASecondProcessTest.IsKeptOffTheStoreAndNothingTheFirstHeardIsLost 5
  unit.facade.LockedStoreTest.ALaunchGoesOnWithoutItAndTheNextUploadsWhatTheFileHeld 5
  unit.storage.PersistentManagerTest.ALockTakenAfterTheStoreIsAttachedIsWaitedForOnceAndLosesNoSave 5
  integration.storage.StoreLockedAtLaunchTest.EveryFailedEnrolmentNamesTheLockAndNoneBlamesTheNetwork 5
  unit.storage.PersistentManagerTest.AStoreLockedAtTheLaunchIsWaitedForOnceThenLeftForTheNextLaunch 5
  unit.storage.PersistentManagerTest.AFirstSaveThatMeetsALockIsNoDamageAndIsMadeOnceTheLockIsGone 5
  integration.host_services.HostServicesTest.TheHistoryMergesPositionsStillWaitingAndGivesUpOnEndlessPaging 4
)

set(QUORVEL_SANITIZED_TEST_COSTS
  integration.http.HttpPeerTest.WhatARealNetworkDoesCostsBoundedDescriptorsAndTimeAndNeverAFalseReply 70
  unit.motion.shard2 45
  unit.visits.shard4 44
  integration.replay.ReplayTest.TheResultAndAuditLinesSayWhatBecameOfThePositions 39
  unit.visits.shard3 36
  unit.host_services.shard3 35
  integration.replay.ReplayTest.ASignalStopsTheReplayWithAFailureAndLeavesNoTemporaryFolder 26
  unit.simulator.shard0 24
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/cityThreeDays  # GetParam() = cityThreeDays" 24
  integration.replay.ReplayTest.BadInputEndsWithAClearMessageAndNoReport 23
  integration.reliability.ReliabilityTest.AnOutageLongerThanADayThenClears 20
  integration.real_clock.HostOnTheRealClockTest.OverlappingExchangesAreEachAnsweredOnceAndEveryHeardPositionArrives 19
  integration.http.HttpPeerTest.WithTheRealClockALargeReplyArrivesWholeAFewHundredKilobytesATurn 19
  "integration.replay.Docs/DocsExamplesTest.RunsAsWritten/formats4  # GetParam() = docs/formats.md: build/quorvel-replay data/tracks/city-phone-fixes-9h.csv --scenario backend.json" 18
  unit.simulator.shard1 17
  integration.reliability.ReliabilityTest.AnOutageAtTheFirstEnrolmentOutlastsTheForeground 16
  integration.host_services.HostServicesTest.TheHistoryMergesPositionsStillWaitingAndGivesUpOnEndlessPaging 16
  unit.host_services.shard0 14
  integration.real_clock.KilledHostTest.EveryPositionHeardReachesTheBackendUnderOneDevice 13
  unit.storage.shard1 13
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/alpine  # GetParam() = alpine" 12
  unit.host_services.shard1 12
  integration.reliability.ReliabilityTest.HostEndpointFaultsLoseNoForwardedPosition 12
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/geofences  # GetParam() = geofences" 11
  integration.reliability.ReliabilityTest.BackendFaultsOfEveryClassAndRevokedTokens 11
  integration.http.HttpPeerTest.AKeptConnectionWithAStrayReplyIsNotUsedWhileOtherExchangesRun 10
  integration.replay.ReplayTest.AFrameworkThatNeverWorkedEndsWithStatus3TheReasonAndItsOwnLines 10
  integration.replay.ReplayTest.ConsentGivenOnlyThroughTheScreenUploadsAndADeclineUploadsNothing 10
  integration.replay.ReplayTest.TwoTracksFarApartAreNotWalkedAcross 10
  integration.replay.MapAcrossTheMeridianTest.AStretchOfOnePointIsNoLine 9
  unit.facade.shard0 9
  unit.host_services.shard2 9
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/city  # GetParam() = city" 9
  unit.platform.shard0 9
  integration.http.HttpPeerTest.APeerThatCutsTheConnectionUnderAWriteNeverRaisesSigpipe 9
  "integration.replay.Docs/DocsExamplesTest.RunsAsWritten/readme0  # GetParam() = README.md: build/quorvel-replay data/tracks/alpine-hike-10h.gpx" 8
  unit.facade.shard1 8
  scripts.check_includes 8
  integration.storage.ASecondProcessTest.IsKeptOffTheStoreAndNothingTheFirstHeardIsLost 8
)
