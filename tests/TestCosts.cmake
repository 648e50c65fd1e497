# What the long ctest entries take, in seconds, for ctest's COST property: a run starts the
# costliest entries first. A cold run (a fresh tree: no Testing/Temporary/CTestCostData.txt yet)
# would otherwise start them in the order they are declared, and end waiting for the last long
# one alone. A tree that has timed a run of its own orders the other entries by that timing; these
# keep the cost given here.
#
# Measured by ctest itself: each figure is the last field of the entry's line in
# Testing/Temporary/CTestCostData.txt after one whole run (`ctest -j4`, the file removed before;
# 2026-12-17, on the 8-core machine shared with other builds, load average 3 to 4), in the plain
# tree (entries of 4 s or more) and in the sanitizer tree (8 s or more); see "The tests' phases on
# 2 cores" in docs/performance.md. An entry renamed or gone is only no longer ordered first. The
# names of the tests found in the executables carry their parameter as gtest prints it; one
# printed as the bytes of an object holds addresses, which change from one build to the next, and
# cannot be named here.

set(QUORVEL_TEST_COSTS
  unit.storage.whole 70
  integration.real_clock.ForwardingOnTheRealClockTest.PositionsDeliveredEvery2sFindTheEndpointBackWithin30sOfItsLastFailure 62
  integration.http.HttpPeerTest.WhatARealNetworkDoesCostsBoundedDescriptorsAndTimeAndNeverAFalseReply 69
  unit.platform.whole 20
  integration.reliability.ReliabilityTest.HostEndpointFaultsLoseNoForwardedPosition 20
  unit.motion.whole 19
  integration.real_clock.HostOnTheRealClockTest.OverlappingExchangesAreEachAnsweredOnceAndEveryHeardPositionArrives 19
  unit.visits.whole 23
  integration.reliability.ReliabilityTest.BackendFaultsOfEveryClassAndRevokedTokens 16
  integration.http.HttpPeerTest.LookupsAreCountedWhateverTheirDescriptorsNumbersAndAStuckOneCountsOnce 15
  integration.replay.ReplayTest.TheResultAndAuditLinesSayWhatBecameOfThePositions 14
  unit.simulator.whole 13
  unit.facade.whole 26
  integration.real_clock.KilledHostTest.EveryPositionHeardReachesTheBackendUnderOneDevice 12
  integration.replay.FirstFixTest.TheFirstFixTheReportNamesIsTheFrameworksFirstDelivery 15
  integration.http.HttpPeerTest.AKeptConnectionWithAStrayReplyIsNotUsedWhileOtherExchangesRun 10
  unit.facade.UpgradedTokensTest.AnEraseThatFailsIsLeftToTheNextLaunch 10
  unit.host_services.whole 10
  integration.replay.ReplayTest.ASignalStopsTheReplayWithAFailureAndLeavesNoTemporaryFolder 9
  unit.motion.LabelledDayTest.TheFusedTypeAgreesWithTheLabels 7
  scripts.check_includes 6
  unit.tracking.whole 6
  unit.platform.CoreDataTest.ALockedFileIsWaitedForABoundedTimeOnceAndIsNoDamage 5
  integration.storage.ASecondProcessTest.IsKeptOffTheStoreAndNothingTheFirstHeardIsLost 5
  unit.facade.LockedStoreTest.ALaunchGoesOnWithoutItAndTheNextUploadsWhatTheFileHeld 5
  integration.storage.StoreLockedAtLaunchTest.EveryFailedEnrolmentNamesTheLockAndNoneBlamesTheNetwork 5
  unit.storage.PersistentManagerTest.ALockTakenAfterTheStoreIsAttachedIsWaitedForOnceAndLosesNoSave 5
  unit.storage.PersistentManagerTest.AStoreLockedAtTheLaunchIsWaitedForOnceThenLeftForTheNextLaunch 5
  unit.storage.PersistentManagerTest.AFirstSaveThatMeetsALockIsNoDamageAndIsMadeOnceTheLockIsGone 5
  integration.reliability.ReliabilityTest.AnOutageLongerThanADayThenClears 4
  integration.host_services.HostServicesTest.TheHistoryMergesPositionsStillWaitingAndGivesUpOnEndlessPaging 4
)

set(QUORVEL_SANITIZED_TEST_COSTS
  integration.http.HttpPeerTest.WhatARealNetworkDoesCostsBoundedDescriptorsAndTimeAndNeverAFalseReply 70
  integration.replay.ReplayTest.TheResultAndAuditLinesSayWhatBecameOfThePositions 66
  integration.replay.FirstFixTest.TheFirstFixTheReportNamesIsTheFrameworksFirstDelivery 35
  unit.motion.shard2 47
  unit.visits.shard4 38
  unit.host_services.shard3 35
  unit.visits.shard3 30
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/cityThreeDays  # GetParam() = cityThreeDays" 29
  integration.replay.ReplayTest.ASignalStopsTheReplayWithAFailureAndLeavesNoTemporaryFolder 28
  integration.replay.ReplayTest.BadInputEndsWithAClearMessageAndNoReport 25
  unit.storage.shard0 22
  integration.reliability.ReliabilityTest.AnOutageLongerThanADayThenClears 20
  "integration.replay.Docs/DocsExamplesTest.RunsAsWritten/formats4  # GetParam() = docs/formats.md: build/quorvel-replay data/tracks/city-phone-fixes-9h.csv --scenario backend.json" 20
  integration.real_clock.HostOnTheRealClockTest.OverlappingExchangesAreEachAnsweredOnceAndEveryHeardPositionArrives 19
  integration.reliability.ReliabilityTest.AnOutageAtTheFirstEnrolmentOutlastsTheForeground 19
  unit.simulator.shard0 17
  integration.host_services.HostServicesTest.TheHistoryMergesPositionsStillWaitingAndGivesUpOnEndlessPaging 16
  integration.http.HttpPeerTest.LookupsAreCountedWhateverTheirDescriptorsNumbersAndAStuckOneCountsOnce 15
  unit.simulator.shard2 14
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/alpine  # GetParam() = alpine" 14
  integration.http.HttpPeerTest.WithTheRealClockALargeReplyArrivesWholeAFewHundredKilobytesATurn 14
  unit.host_services.shard0 14
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/geofences  # GetParam() = geofences" 13
  integration.real_clock.KilledHostTest.EveryPositionHeardReachesTheBackendUnderOneDevice 13
  integration.reliability.ReliabilityTest.HostEndpointFaultsLoseNoForwardedPosition 12
  unit.host_services.shard1 12
  unit.simulator.shard3 12
  integration.replay.MapAcrossTheMeridianTest.AStretchOfOnePointIsNoLine 11
  integration.reliability.ReliabilityTest.BackendFaultsOfEveryClassAndRevokedTokens 11
  integration.replay.ReplayTest.ConsentGivenOnlyThroughTheScreenUploadsAndADeclineUploadsNothing 11
  "integration.replay.Tracks/MapRenderTest.EveryTextLiesInsideThePictureAndClearOfTheOthers/city  # GetParam() = city" 10
  integration.replay.ReplayTest.AFrameworkThatNeverWorkedEndsWithStatus3TheReasonAndItsOwnLines 10
  integration.http.HttpPeerTest.AKeptConnectionWithAStrayReplyIsNotUsedWhileOtherExchangesRun 10
  integration.replay.ReplayTest.TwoTracksFarApartAreNotWalkedAcross 9
  unit.facade.shard0 9
  unit.platform.shard0 9
  unit.facade.shard1 8
  "integration.replay.Docs/DocsExamplesTest.RunsAsWritten/readme0  # GetParam() = README.md: build/quorvel-replay data/tracks/alpine-hike-10h.gpx" 8
  integration.storage.ASecondProcessTest.IsKeptOffTheStoreAndNothingTheFirstHeardIsLost 8
  unit.host_services.shard2 8
  integration.http.HttpPeerTest.APeerThatCutsTheConnectionUnderAWriteNeverRaisesSigpipe 8
)
