# Coefficient preparation, coefficient model, VLX container and the library
# entry, added to the JPEG library.
# Grouped by direction so that a decode-only build (the stand-alone
# decompressor) can take the shared and decoding lists alone.
set(ORRISK_VELMAR_SHARED_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlx_container.cpp)
set(ORRISK_VELMAR_DECODE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_model_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlx_decode.cpp)
set(ORRISK_VELMAR_ENCODE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_prepare_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_model_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlx_encode.cpp)
target_sources(orrisk_jpeg PRIVATE
  ${ORRISK_VELMAR_SHARED_SOURCES}
  ${ORRISK_VELMAR_DECODE_SOURCES}
  ${ORRISK_VELMAR_ENCODE_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/velmar_library.cpp)

orrisk_test(jpeg_model_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/jpeg_model_test.cpp
  LIBS orrisk_jpeg)

orrisk_test(velmar_library_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/velmar_library_test.cpp
  LIBS orrisk_jpeg)

if(ORRISK_BENCHMARKS)
  add_executable(velmar_bench ${CMAKE_CURRENT_LIST_DIR}/velmar_bench.cpp)
  target_link_libraries(velmar_bench PRIVATE orrisk_jpeg)
endif()

# The coder alone on each conversion's own intervals: the libraries' sources
# compiled again with the coder's trace, which no library build has.
if(ORRISK_BENCHMARKS)
  set(ORRISK_FLOOR_SOURCES)
  foreach(lib orrisk_core orrisk_jpeg)
    get_target_property(lib_sources ${lib} SOURCES)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    foreach(source ${lib_sources})
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${lib_dir}")
      list(APPEND ORRISK_FLOOR_SOURCES "${source}")
    endforeach()
  endforeach()
  add_executable(velmar_floor_bench ${CMAKE_CURRENT_LIST_DIR}/velmar_floor_bench.cpp ${ORRISK_FLOOR_SOURCES})
  target_compile_definitions(velmar_floor_bench PRIVATE ORRISK_CODER_TRACE)
endif()
