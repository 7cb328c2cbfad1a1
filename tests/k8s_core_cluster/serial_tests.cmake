# Read by CTest after the discovered cluster tests. A test named here changes
# what the whole test cluster serves for a moment (an unavailable aggregated
# API group fails every full discovery), so it runs while no other test runs.
# A name CTest does not know (its executable not built) is passed over.
set_tests_properties(
  ApiDiscoveryCluster.AnUnavailableAggregatedGroupFailsTheWholeDiscoveryAndKeepsTheOlderList
  PROPERTIES RUN_SERIAL TRUE)
