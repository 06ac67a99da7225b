# Installs the libraries as a user would and builds an outside program against
# them through find_package and through pkg-config, for both deliverables, in
# two layouts:
#   default    this build tree, installed with cmake --install --prefix (by
#              the test install.tree, into VORN_INSTALLED)
#   multiarch  a fresh Release build (global NDEBUG) with prefix /usr and
#              library folder lib/x86_64-linux-gnu, installed through DESTDIR
# vorn::vorn links the release library. The installed examples folder builds
# the example consumer on its own (when the build tree has the examples).
# Every program must link without the private dependencies (not on its link
# line nor in pkg-config's output, and neither find_package nor pkg-config
# may need their files), load its library by the major-version SONAME and show
# its deliverable's checks: the debug one stops on a failed assertion and on a
# bad unlock, the release one does not.
#
# Inputs: VORN_SOURCE_DIR, VORN_BINARY_DIR (a configured and built tree),
# VORN_INSTALLED (that tree installed, by install_tree.cmake),
# VORN_PROJECT_DIR (the outside project), VORN_WORK_DIR, VORN_CXX (compiler),
# VORN_EXAMPLES (whether the build tree installs the examples).
cmake_minimum_required(VERSION 3.25)

set(lib_rel zbvrt_5_2_gcc9a_x86_linux64)
set(lib_dbg zbvrt_5_2_gcc9a_x86_linux64d)
set(version_file_name 5.2.2.3)
set(soname_suffix 5)
# Libraries used only inside the deliverables: never on an application's link line.
set(private_link_regex "(^|[ ;/])(-l|lib)(curl|z|ssl|crypto\\+\\+|cryptopp)([ ;.]|$)")
# Their headers: never reached from a public header.
set(private_header_regex "(^|[ /])(zlib\\.h|curl/|cryptopp/|crypto\\+\\+/|openssl/ssl\\.h)")

find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(READELF readelf REQUIRED)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# run(<output var> <what> <command>...): runs a command, stops on failure.
function(run out what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout
    ERROR_VARIABLE stderr WORKING_DIRECTORY ${VORN_WORK_DIR})
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}):\n${stdout}${stderr}")
  endif()
  set(${out} "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

function(expect_no_private_link what text)
  if(text MATCHES "${private_link_regex}")
    fail("${what} links a private dependency (${CMAKE_MATCH_0}):\n${text}")
  endif()
endfunction()

# The file carries the full version, its SONAME only the major.
function(check_soname libdir lib)
  if(NOT EXISTS ${libdir}/lib${lib}.so.${version_file_name})
    fail("lib${lib}.so.${version_file_name} is not installed in ${libdir}")
  endif()
  run(dyn "readelf of lib${lib}" ${READELF} -d ${libdir}/lib${lib}.so)
  if(NOT dyn MATCHES "SONAME[^\n]*\\[lib${lib}\\.so\\.${soname_suffix}\\]")
    fail("lib${lib}.so: SONAME is not lib${lib}.so.${soname_suffix}:\n${dyn}")
  endif()
endfunction()

# find_package(vorn 5) accepts any 5.x from 5.0 up to the installed one.
function(check_version_file config_dir)
  foreach(case "5;TRUE" "5.0;TRUE" "5.2;TRUE" "5.2.2.3;TRUE" "5.3;FALSE" "6;FALSE" "4;FALSE")
    list(GET case 0 wanted)
    list(GET case 1 expected)
    set(PACKAGE_FIND_VERSION ${wanted})
    string(REPLACE "." ";" parts "${wanted}.0.0.0")
    list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
    list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
    include(${config_dir}/vornConfigVersion.cmake)
    if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL expected)
      fail("find_package(vorn ${wanted}) would answer ${PACKAGE_VERSION_COMPATIBLE} "
        "for version ${PACKAGE_VERSION}")
    endif()
  endforeach()
endfunction()

# Runs an outside program and checks its deliverable's behaviour.
function(check_program what exe kind libdir)
  set(env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})
  if(kind STREQUAL "debug")
    set(lib ${lib_dbg})
  else()
    set(lib ${lib_rel})
  endif()
  run(dyn "readelf of ${what}" ${READELF} -d ${exe})
  if(NOT dyn MATCHES "NEEDED[^\n]*\\[lib${lib}\\.so\\.${soname_suffix}\\]")
    fail("${what} does not load lib${lib}.so.${soname_suffix}:\n${dyn}")
  endif()
  run(out "${what}" ${env} ${exe})
  if(NOT out MATCHES "hello from outside")
    fail("${what}: the logged line is missing:\n${out}")
  endif()
  execute_process(COMMAND ${env} ${exe} assert RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE out WORKING_DIRECTORY ${VORN_WORK_DIR})
  if(kind STREQUAL "debug")
    if(rc EQUAL 0 OR NOT out MATCHES "Assertion")
      fail("${what}: the debug library's assertion did not stop the program (${rc}):\n${out}")
    endif()
    execute_process(COMMAND ${env} ${exe} mutex RESULT_VARIABLE rc OUTPUT_VARIABLE out
      ERROR_VARIABLE out WORKING_DIRECTORY ${VORN_WORK_DIR})
    if(rc EQUAL 0 OR NOT out MATCHES "PANIC")
      fail("${what}: the debug library's mutex check did not stop the program (${rc}):\n${out}")
    endif()
  elseif(NOT rc EQUAL 0)
    fail("${what}: the release library stopped on a failed call (${rc}):\n${out}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

# An outside CMake project that can find neither the private dependencies'
# packages nor their pkg-config files.
function(check_find_package layout prefix libdir)
  set(bin ${VORN_WORK_DIR}/${layout}-cmake)
  file(REMOVE_RECURSE ${bin})
  run(out "configure of the outside project (${layout})"
    ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${VORN_WORK_DIR}/public-pc PKG_CONFIG_PATH=
    ${CMAKE_COMMAND} -G Ninja -S ${VORN_PROJECT_DIR} -B ${bin}
      -DCMAKE_CXX_COMPILER=${VORN_CXX}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON)
  run(out "build of the outside project (${layout})"
    ${CMAKE_COMMAND} --build ${bin} --verbose)
  foreach(exe log_one_line log_one_line_d log_one_line_v)
    string(REGEX MATCH "[^\n]* -o ${exe} [^\n]*" link_line "${out}")
    if(NOT link_line)
      fail("no link line for ${exe} in:\n${out}")
    endif()
    expect_no_private_link("${exe} (find_package, ${layout})" "${link_line}")
  endforeach()
  check_program("find_package, ${layout}, release" ${bin}/log_one_line release ${libdir})
  check_program("find_package, ${layout}, debug" ${bin}/log_one_line_d debug ${libdir})
  check_program("find_package, ${layout}, vorn::vorn" ${bin}/log_one_line_v release ${libdir})
endfunction()

# share/vorn/examples builds the example consumer against the installed
# package, which runs without a library path of its own.
function(check_installed_examples prefix)
  set(src ${prefix}/share/vorn/examples)
  if(NOT EXISTS ${src}/CMakeLists.txt OR NOT EXISTS ${src}/consumer.cpp)
    fail("the installed examples lack CMakeLists.txt or consumer.cpp in ${src}")
  endif()
  set(bin ${VORN_WORK_DIR}/examples-build)
  file(REMOVE_RECURSE ${bin})
  run(out "configure of the installed examples"
    ${CMAKE_COMMAND} -G Ninja -S ${src} -B ${bin} -DCMAKE_CXX_COMPILER=${VORN_CXX}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run(out "build of the installed examples" ${CMAKE_COMMAND} --build ${bin})
  run(out "the installed examples' consumer" ${bin}/vorn_consumer --help)
  if(NOT out MATCHES "usage: vorn_consumer")
    fail("the installed examples' consumer printed no usage:\n${out}")
  endif()
  message(STATUS "installed examples: ok")
endfunction()

# pkg-config sees only the package's own files and those of the public
# dependencies; the outside program is built from its output alone.
function(check_pkg_config layout pcdir libdir)
  set(search PKG_CONFIG_LIBDIR=${pcdir}:${VORN_WORK_DIR}/public-pc PKG_CONFIG_PATH=)
  foreach(kind release debug)
    if(kind STREQUAL "debug")
      set(lib ${lib_dbg})
    else()
      set(lib ${lib_rel})
    endif()
    run(includedir "pkg-config includedir of ${lib} (${layout})" ${CMAKE_COMMAND} -E env ${search}
      ${PKG_CONFIG} --variable=includedir ${lib})
    string(STRIP "${includedir}" includedir)
    if(NOT EXISTS ${includedir}/vorn/Logger.h)
      fail("${lib}.pc (${layout}): includedir ${includedir} has no vorn/Logger.h")
    endif()
    run(flags "pkg-config of ${lib} (${layout})" ${CMAKE_COMMAND} -E env ${search}
      ${PKG_CONFIG} --cflags --libs ${lib})
    string(STRIP "${flags}" flags)
    expect_no_private_link("pkg-config --libs ${lib} (${layout})" "${flags}")
    separate_arguments(flag_list UNIX_COMMAND "${flags}")
    set(exe ${VORN_WORK_DIR}/${layout}-pkg-config-${kind})
    run(out "build with pkg-config (${layout}, ${kind})"
      ${VORN_CXX} -std=c++17 ${VORN_PROJECT_DIR}/main.cpp -o ${exe} ${flag_list})
    check_program("pkg-config, ${layout}, ${kind}" ${exe} ${kind} ${libdir})
  endforeach()
endfunction()

# Checks one installed tree; prefix is where the package was put.
function(check_layout layout prefix)
  file(GLOB_RECURSE pc_files ${prefix}/*/${lib_rel}.pc)
  file(GLOB_RECURSE config_files ${prefix}/*/vornConfig.cmake)
  if(NOT pc_files OR NOT config_files)
    fail("${layout}: no ${lib_rel}.pc or vornConfig.cmake under ${prefix}")
  endif()
  get_filename_component(pcdir ${pc_files} DIRECTORY)
  get_filename_component(libdir ${pcdir} DIRECTORY)
  get_filename_component(config_dir ${config_files} DIRECTORY)
  check_soname(${libdir} ${lib_rel})
  check_soname(${libdir} ${lib_dbg})
  check_version_file(${config_dir})
  check_find_package(${layout} ${prefix} ${libdir})
  check_pkg_config(${layout} ${pcdir} ${libdir})
endfunction()

# No public header includes a private dependency's header.
function(check_public_headers includedir)
  file(GLOB headers RELATIVE ${includedir} ${includedir}/vorn/*.h ${includedir}/vorn/detail/*.h
    ${includedir}/vorn/utils/*.h ${includedir}/vorn/sys/*.h)
  set(source "")
  foreach(header ${headers})
    string(APPEND source "#include \"${header}\"\n")
  endforeach()
  file(WRITE ${VORN_WORK_DIR}/public_headers.cpp "${source}")
  run(deps "preprocessing of the public headers"
    ${VORN_CXX} -std=c++17 -M -MG -DVORN_DEBUG=1 -I${includedir} ${VORN_WORK_DIR}/public_headers.cpp)
  if(deps MATCHES "${private_header_regex}")
    fail("a public header includes a private dependency's header (${CMAKE_MATCH_0}):\n${deps}")
  endif()
endfunction()

# The library build of the multiarch layout is kept between runs: it rebuilds
# only what changed.
file(MAKE_DIRECTORY ${VORN_WORK_DIR})
foreach(old default multiarch-root public-pc)
  file(REMOVE_RECURSE ${VORN_WORK_DIR}/${old})
endforeach()
file(GLOB old_programs ${VORN_WORK_DIR}/*-pkg-config-*)
if(old_programs)
  file(REMOVE ${old_programs})
endif()

# The public dependencies' pkg-config files, alone.
file(MAKE_DIRECTORY ${VORN_WORK_DIR}/public-pc)
run(public_modules "pkg-config of the public dependencies" ${CMAKE_COMMAND} -E env
  PKG_CONFIG_PATH=${VORN_BINARY_DIR} ${PKG_CONFIG} --print-requires ${lib_rel})
string(REGEX MATCHALL "[^ \n]+" public_modules "${public_modules}")
foreach(module ${public_modules})
  if(module MATCHES "^[<>=0-9.]")
    continue()
  endif()
  run(pc_dir "pkg-config of ${module}" ${PKG_CONFIG} --variable=pcfiledir ${module})
  string(STRIP "${pc_dir}" pc_dir)
  file(COPY ${pc_dir}/${module}.pc DESTINATION ${VORN_WORK_DIR}/public-pc)
endforeach()

# Default layout: this build tree, whatever its CMAKE_BUILD_TYPE.
set(prefix ${VORN_INSTALLED})
if(NOT EXISTS ${prefix}/include/vorn/Logger.h)
  fail("the build tree is not installed in ${prefix} (the test install.tree does that)")
endif()
check_public_headers(${prefix}/include)
check_layout(default ${prefix})
if(VORN_EXAMPLES)
  check_installed_examples(${prefix})
endif()

# Multiarch layout, Release configuration.
set(bin ${VORN_WORK_DIR}/multiarch-build)
run(out "configure of the Release build" ${CMAKE_COMMAND} -G Ninja -S ${VORN_SOURCE_DIR} -B ${bin}
  -DCMAKE_CXX_COMPILER=${VORN_CXX} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF)
run(out "Release build" ${CMAKE_COMMAND} --build ${bin} -j 2)
set(root ${VORN_WORK_DIR}/multiarch-root)
run(out "install through DESTDIR" ${CMAKE_COMMAND} -E env DESTDIR=${root}
  ${CMAKE_COMMAND} --install ${bin})
if(NOT EXISTS ${root}/usr/lib/x86_64-linux-gnu/pkgconfig/${lib_rel}.pc)
  fail("the multiarch install did not use lib/x86_64-linux-gnu")
endif()
check_layout(multiarch ${root}/usr)
