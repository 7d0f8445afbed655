# Real-time check build. With -DQUENLAR_RT_CHECKS=ON every engine source marks
# its real-time stretches (RealtimeScope: the block path and the mix workers),
# and a test that links tests/unit/realtime_rules/RealtimeChecker.cpp counts the
# allocations and lock waits made inside them. The realtime_rules_test target is
# built that way in every configuration, so the checks run with the unit tests.
if(QUENLAR_RT_CHECKS)
  add_compile_definitions(QUENLAR_RT_CHECKS=1)
endif()
