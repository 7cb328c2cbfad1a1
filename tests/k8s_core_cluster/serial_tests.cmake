# Read by CTest after the discovered cluster tests. A test named here changes
# what the whole test cluster serves for a moment, so it runs while no other
# test runs: an unavailable aggregated API group fails every full discovery,
# and a custom resource group that goes away between a discovery's "/apis"
# and its request for that group's version is answered 404 there, which
# fails the discovery as any failed request does.
# A name CTest does not know (its executable not built) is passed over.
set_tests_properties(
  ApiDiscoveryCluster.AnUnavailableAggregatedGroupFailsTheWholeDiscoveryAndKeepsTheOlderList
  ApiDiscoveryCluster.RefreshRunsAgainAndANewGroupShowsInItsPreferredVersionOnly
  KubeCluster.DeeplyNestedCustomObjectReadIntact
  AlertRunnerCluster.ARuleOnAKindTheClusterNoLongerServesIsStalledAfterTheConnect
  PROPERTIES RUN_SERIAL TRUE)
