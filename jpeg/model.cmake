# Coefficient preparation, coefficient model, VLX container and the library
# entry, added to the JPEG library.
target_sources(orrisk_jpeg PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_model_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_model_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlx_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlx_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlx_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/velmar_messages.cpp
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
