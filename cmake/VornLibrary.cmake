# vorn_add_library(<name> RELEASE|DEBUG)
# The release build is optimised with NDEBUG and plain mutexes; the debug build
# keeps assertions, uses error-checking mutexes and writes the debug-only traces,
# whatever CMAKE_BUILD_TYPE adds to the global flags (Release adds -DNDEBUG).
# VORN_DEBUG is public so that header templates (ScopedLock) agree with the
# library they are linked against.
function(vorn_add_library name kind)
  add_library(${name} SHARED ${VORN_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name}
    PUBLIC ${VORN_PUBLIC_DEPENDENCY_TARGETS}
    PRIVATE ${VORN_PRIVATE_DEPENDENCY_TARGETS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  # Calls inside the library go straight to its own functions, not through
  # the PLT: nothing is meant to interpose on them.
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  if(kind STREQUAL "DEBUG")
    target_compile_definitions(${name} PUBLIC VORN_DEBUG=1)
    # Target options follow the configuration's flags, so -UNDEBUG wins.
    target_compile_options(${name} PRIVATE -O0 -g -UNDEBUG)
  else()
    target_compile_definitions(${name} PRIVATE NDEBUG)
    target_compile_options(${name} PRIVATE -O2 -g)
  endif()
  set(build_user "$ENV{USER}")
  if(NOT build_user)
    set(build_user "unknown")
  endif()
  target_compile_definitions(${name} PRIVATE
    VORN_BUILD_USER="${build_user}"
    VORN_BUILD_KIND="$<IF:$<STREQUAL:${kind},DEBUG>,debug,release>")
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET default
    EXPORT_NAME ${name})
  add_library(vorn::${name} ALIAS ${name})
endfunction()
