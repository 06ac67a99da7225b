# vorn_add_library(<name> RELEASE|DEBUG)
# The release build is optimised with NDEBUG and plain mutexes; the debug build
# keeps assertions, uses error-checking mutexes and writes the debug-only traces,
# whatever CMAKE_BUILD_TYPE adds to the global flags (Release adds -DNDEBUG).
# VORN_DEBUG is public so that header templates (ScopedLock) agree with the
# library they are linked against.
#
# The sources compile once per kind, into the OBJECT library
# vorn_objects_<rel|dbg>, with hidden visibility: the shared library exports
# only what include/vorn/export.h marks. From the same objects comes
# vorn::internal_<rel|dbg>, a static library for the tests and benchmarks that
# reach internals; it links whole, so every unit's start-up code runs as it
# does in the shared library.
function(vorn_add_library name kind)
  if(kind STREQUAL "DEBUG")
    set(short dbg)
  else()
    set(short rel)
  endif()
  set(objects vorn_objects_${short})
  add_library(${objects} OBJECT ${VORN_SOURCES})
  target_include_directories(${objects} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${objects} PUBLIC ${VORN_DEPENDENCY_TARGETS})
  target_compile_options(${objects} PRIVATE -Wall -Wextra)
  # Calls inside the library go straight to its own functions, not through
  # the PLT: nothing is meant to interpose on them.
  target_compile_options(${objects} PRIVATE -fno-semantic-interposition)
  if(kind STREQUAL "DEBUG")
    target_compile_definitions(${objects} PUBLIC VORN_DEBUG=1)
    # Target options follow the configuration's flags, so -UNDEBUG wins.
    target_compile_options(${objects} PRIVATE -O0 -g -UNDEBUG)
  else()
    target_compile_definitions(${objects} PRIVATE NDEBUG)
    target_compile_options(${objects} PRIVATE -O2 -g)
  endif()
  set(build_user "$ENV{USER}")
  if(NOT build_user)
    set(build_user "unknown")
  endif()
  target_compile_definitions(${objects} PRIVATE
    VORN_BUILD_USER="${build_user}"
    VORN_BUILD_KIND="$<IF:$<STREQUAL:${kind},DEBUG>,debug,release>")
  set_target_properties(${objects} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name}
    PUBLIC ${VORN_PUBLIC_DEPENDENCY_TARGETS}
    PRIVATE ${VORN_PRIVATE_DEPENDENCY_TARGETS})
  if(kind STREQUAL "DEBUG")
    target_compile_definitions(${name} PUBLIC VORN_DEBUG=1)
  endif()
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${name})
  add_library(vorn::${name} ALIAS ${name})

  # Never installed.
  set(archive vorn_internal_archive_${short})
  add_library(${archive} STATIC)
  target_link_libraries(${archive} PUBLIC ${objects})
  add_library(vorn_internal_${short} INTERFACE)
  target_link_libraries(vorn_internal_${short} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  add_library(vorn::internal_${short} ALIAS vorn_internal_${short})
endfunction()
