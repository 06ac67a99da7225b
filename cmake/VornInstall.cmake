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
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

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
