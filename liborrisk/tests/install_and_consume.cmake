# Run with cmake -P: installs the build tree into a fresh prefix, checks
# what an integrator finds there, then builds and runs the example against
# it, through the CMake package (shared and static) and through pkg-config
# (shared and, outside sanitizer builds, a static program).
# Takes BUILD_DIR, EXAMPLES_DIR, WORK_DIR, LIBDIR, SAMPLE, C_COMPILER and
# the build's own EXTRA_FLAGS / EXTRA_LINK_FLAGS (the sanitizers, if any).
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" " " extra_flags "${EXTRA_FLAGS}")
string(REPLACE ";" " " extra_link_flags "${EXTRA_LINK_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/orrisk/orrisk.h ${LIBDIR}/liborrisk.a ${LIBDIR}/liborrisk.so ${LIBDIR}/pkgconfig/orrisk.pc
        ${LIBDIR}/cmake/Orrisk/OrriskConfig.cmake bin/orrisk bin/ambrix bin/tarvent bin/merrow bin/velmardec)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB sonames ${prefix}/${LIBDIR}/liborrisk.so.[0-9])
if(NOT sonames)
  message(FATAL_ERROR "no liborrisk.so.<major> installed")
endif()
run("objdump" objdump -p ${prefix}/${LIBDIR}/liborrisk.so)
get_filename_component(soname ${sonames} NAME)
if(NOT run_output MATCHES "SONAME +${soname}")
  message(FATAL_ERROR "liborrisk.so has no SONAME ${soname}:\n${run_output}")
endif()

function(check_example program)
  run("${program}" ${program} ${SAMPLE})
  if(NOT run_output MATCHES "Velmar: [0-9]+ -> [0-9]+ bytes, restored exactly")
    message(FATAL_ERROR "unexpected output of ${program}:\n${run_output}")
  endif()
endfunction()

set(example_build ${WORK_DIR}/example)
run("configuring the example" ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${example_build} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${extra_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${extra_link_flags}")
run("building the example" ${CMAKE_COMMAND} --build ${example_build})
check_example(${example_build}/recompress_memory)
check_example(${example_build}/recompress_memory_static)

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs orrisk)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(compile_flags UNIX_COMMAND "${extra_flags} ${extra_link_flags}")
run("compiling with pkg-config" ${C_COMPILER} -std=c99 ${compile_flags} ${EXAMPLES_DIR}/recompress_memory.c
    ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/recompress_pkg_config)
check_example(${WORK_DIR}/recompress_pkg_config)
# --static alone still links liborrisk.so when both are installed; a static
# program takes liborrisk.a and the C++ runtime it names. The sanitizers
# have no static runtime.
if(NOT extra_flags MATCHES "sanitize")
  run("pkg-config --static" pkg-config --static --cflags --libs orrisk)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run("compiling a static program with pkg-config" ${C_COMPILER} -std=c99 -static
      ${EXAMPLES_DIR}/recompress_memory.c ${pc_flags} -o ${WORK_DIR}/recompress_pkg_config_static)
  run("objdump" objdump -p ${WORK_DIR}/recompress_pkg_config_static)
  if(run_output MATCHES "NEEDED")
    message(FATAL_ERROR "the static program still needs shared libraries:\n${run_output}")
  endif()
  check_example(${WORK_DIR}/recompress_pkg_config_static)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
