include(CMakePackageConfigHelpers)

install(TARGETS zbvrt_5_2_gcc9a_x86_linux64 zbvrt_5_2_gcc9a_x86_linux64d
  EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(EXPORT vornTargets NAMESPACE vorn:: FILE vornTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

configure_package_config_file(cmake/vornConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

# The pkg-config files find the prefix from their own folder, so the installed
# tree can move (DESTDIR, cmake --install --prefix) for any library folder,
# multiarch lib/<triplet> included. Absolute folders are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VORN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VORN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(VORN_PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(VORN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VORN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VORN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Private dependencies matter only to a static link; they are plain -l flags
# rather than Requires.private, which pkg-config resolves even for --cflags and
# would make their development packages necessary.
set(VORN_PC_LIBS_PRIVATE "-lssl -lz")
foreach(lib ${VORN_CURL_LIBRARIES} ${VORN_CRYPTOPP_LIBRARIES})
  string(APPEND VORN_PC_LIBS_PRIVATE " -l${lib}")
endforeach()

foreach(kind "" "d")
  set(VORN_PC_LIB zbvrt_5_2_gcc9a_x86_linux64${kind})
  if(kind STREQUAL "d")
    set(VORN_PC_CFLAGS "-DVORN_DEBUG=1")
  else()
    set(VORN_PC_CFLAGS "")
  endif()
  configure_file(cmake/vorn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${VORN_PC_LIB}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VORN_PC_LIB}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
