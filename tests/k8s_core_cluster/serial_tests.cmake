# Read by CTest after the discovered cluster tests. A test listed here changes
# what the whole test cluster serves for a moment (an unavailable aggregated
# API group fails every full discovery), so it runs while no other test runs.
set(orvu_serial_cluster_tests
  ApiDiscoveryCluster.AnUnavailableAggregatedGroupFailsTheWholeDiscoveryAndKeepsTheOlderList
)
foreach(t IN LISTS orvu_serial_cluster_tests)
  if(TEST "${t}")
    set_tests_properties("${t}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
