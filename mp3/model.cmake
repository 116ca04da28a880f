# Side-information and main-data models, the SNQ container and the library
# entry, added to the MP3 library.
target_sources(orrisk_mp3 PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/mp3_side_model.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mp3_main_model.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/snq_container.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sondrel_library.cpp)

orrisk_test(sondrel_test
  SOURCES tests/sondrel_round_trip_test.cpp tests/sondrel_model_test.cpp tests/sondrel_library_test.cpp
    tests/sondrel_test_util.cpp
  LIBS orrisk_mp3_test_util)

if(ORRISK_BENCHMARKS)
  add_executable(sondrel_bench ${CMAKE_CURRENT_SOURCE_DIR}/sondrel_bench.cpp)
  target_link_libraries(sondrel_bench PRIVATE orrisk_mp3)
  target_compile_definitions(sondrel_bench PRIVATE ORRISK_CORPUS="${ORRISK_SAMPLES}")
endif()
