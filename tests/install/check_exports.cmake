# Checks what a deliverable exports: its public classes and free functions,
# and nothing of the internal ones. The internal names are read from the
# sources, so a new internal class or namespace is covered without an edit:
#   - every class or struct defined at namespace scope in include/vorn/private,
#     except RT_FidCache, SchemaDB and SSLContext, which applications use;
#   - every class or struct defined at namespace scope in src/;
#   - every namespace that private headers open and public headers do not.
# A free function of the library's namespaces is exported only when a public
# header declares it with VORN_EXPORT.
#
# Inputs: VORN_LIBRARY (the shared library), VORN_SOURCE_DIR, NM.
cmake_minimum_required(VERSION 3.25)

set(applications_use RT_FidCache SchemaDB SSLContext)
# Present in every correct build: one of each kind of public entity.
set(expected_symbols
  "ZBV::RT_Consumer::dispatch(int)"
  "ZBV::RT_Consumer::RT_Consumer(char const*)"
  "ZBV::RT_Message::set_key(char const*, int)"
  "ZBV::RT_Record::apply(ZBV::RT_Message const&, bool)"
  "ZBV::Logger::open("
  "ZBV::ZLN::log_open("
  "ZBV::RT_FidCache::"
  "ZBV::SchemaDB::close()"
  "ZBV::SSLContext::SSLContext()"
  "zbv::lunor::Level2Filter::on_message("
  "zbv::lunor::is_level2(char const*, unsigned long)"
  "ZBV::Level2Feature::Level2Feature()"
  "typeinfo for ZBV::RT_Feature"
  "ZBV::sys_read(int, void*, int, int*)"
  "ZBV::split_url("
  "ZBV::operator<<(std::ostream&, ZBV::RT_Message const&)"
  "vorn_abort_on_err")

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# The names that group <group> of regex matches in the given files.
function(collect out regex group)
  set(names "")
  foreach(file ${ARGN})
    file(READ ${file} text)
    string(REGEX MATCHALL "${regex}" hits "${text}")
    foreach(hit ${hits})
      string(REGEX REPLACE "${regex}" "\\${group}" name "${hit}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

file(GLOB private_headers ${VORN_SOURCE_DIR}/include/vorn/private/*.h)
file(GLOB_RECURSE all_headers ${VORN_SOURCE_DIR}/include/*.h)
set(public_headers ${all_headers})
list(REMOVE_ITEM public_headers ${private_headers})
file(GLOB sources ${VORN_SOURCE_DIR}/src/*.cpp)

# A definition at the start of a line: "struct X {", "class X final : Y {".
collect(internal_classes
  "\n(class|struct) (VORN_EXPORT )?([A-Za-z_][A-Za-z_0-9]*)( final)?( : [^;\n]*)? {" 3
  ${private_headers} ${sources})
list(REMOVE_ITEM internal_classes ${applications_use})
set(namespace_regex "\nnamespace ([A-Za-z_][A-Za-z_0-9]*) {")
collect(private_namespaces "${namespace_regex}" 1 ${private_headers})
collect(public_namespaces "${namespace_regex}" 1 ${public_headers})
set(internal_namespaces ${private_namespaces})
list(REMOVE_ITEM internal_namespaces ${public_namespaces})
set(internal_names ${internal_classes} ${internal_namespaces})
foreach(name RT_ConsumerImpl ConsumerConnection MessageQueue RequestQueue RT_RecordInternal
    RT_MessageRep HttpClient2Impl socks)
  if(NOT name IN_LIST internal_names)
    fail("the scan of the sources missed the internal name ${name}")
  endif()
endforeach()
message(STATUS "internal names: ${internal_names}")

collect(exported_functions
  "VORN_EXPORT [^;{(]*[ *&:](operator<<|[A-Za-z_][A-Za-z_0-9]*)(<[^>(]*>)?\\(" 1
  ${public_headers} ${VORN_SOURCE_DIR}/include/vorn/private/RT_FidCache.h
  ${VORN_SOURCE_DIR}/include/vorn/private/Schema.h
  ${VORN_SOURCE_DIR}/include/vorn/private/SSLContext.h)

execute_process(COMMAND ${NM} -D --defined-only -C ${VORN_LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err)
if(NOT rc EQUAL 0)
  fail("nm of ${VORN_LIBRARY} failed (${rc}): ${nm_err}")
endif()
# Square brackets (abi tags, operator[]) would group list items.
string(REPLACE "[" "<" nm_out "${nm_out}")
string(REPLACE "]" ">" nm_out "${nm_out}")
string(REPLACE "\n" ";" lines "${nm_out}")

set(leaks "")
set(count 0)
foreach(line ${lines})
  # "<address> <type> <name>"
  if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(symbol "${CMAKE_MATCH_2}")
  if(type MATCHES "[TW]")
    math(EXPR count "${count} + 1")
  endif()
  foreach(name ${internal_names})
    if(symbol MATCHES "(^|[^A-Za-z0-9_:])ZBV::${name}(::|$)"
        OR symbol MATCHES "^ZBV::operator<<\\([^,]*, ZBV::${name} const&\\)$")
      string(APPEND leaks "  ${symbol}   (internal: ${name})\n")
    endif()
  endforeach()
  if(symbol MATCHES "^([^ ]+ )?(ZBV|zbv::lunor)(::Detail::VornOStream|::detail)?::(operator<<|[A-Za-z_][A-Za-z_0-9]*)(<[^(]*>)?\\(")
    if(NOT CMAKE_MATCH_4 IN_LIST exported_functions)
      string(APPEND leaks "  ${symbol}   (no public header declares it)\n")
    endif()
  endif()
endforeach()
if(leaks)
  fail("${VORN_LIBRARY} exports internals:\n${leaks}")
endif()

set(missing "")
foreach(expected ${expected_symbols})
  string(FIND "${nm_out}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND missing "  ${expected}\n")
  endif()
endforeach()
if(missing)
  fail("${VORN_LIBRARY} lacks public symbols:\n${missing}")
endif()
get_filename_component(library_name ${VORN_LIBRARY} NAME)
message(STATUS "${library_name}: ${count} exported functions, no internal one")
