# Read by ctest after the discovered tests are defined: each test that test_costs.txt names gets
# its seconds there as its COST, so that ctest starts the longest first and the quick ones fill
# the gaps, instead of a long test starting last and running on alone. A name no longer defined
# is passed over; a test the table does not name keeps the cost its program gave it.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/test_costs.txt" ostrand_cost_rows REGEX "^[^#]")
foreach(row IN LISTS ostrand_cost_rows)
  # The name may hold spaces: the seconds are the last word.
  if(row MATCHES "^(.+) ([0-9]+)$")
    set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES COST "${CMAKE_MATCH_2}")
  endif()
endforeach()
