# The fuzz harnesses compiled into the unit tests with KELP_FUZZ_REPLAY, so that the default
# build replays every corpus file (tests/unit/fuzz_replay_test.cpp) without libFuzzer.
if(TARGET unit_tests)
  file(GLOB FUZZ_HARNESSES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  target_sources(unit_tests PRIVATE ${FUZZ_HARNESSES})
  target_include_directories(unit_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_compile_definitions(unit_tests PRIVATE KELP_FUZZ_REPLAY
    KELP_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus")
endif()
