# The device-access library as a package: libwrenfield.so.MAJOR with its
# development link and libwrenfield.a, the public headers under
# include/wrenfield/, a CMake package (find_package(wrenfield), targets
# wrenfield::wrenfield and wrenfield::wrenfield_static) and wrenfield.pc.
include(CMakePackageConfigHelpers)

set(WRENFIELD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wrenfield)

install(TARGETS wrenfield EXPORT wrenfieldTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS wrenfield_static EXPORT wrenfieldStaticTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(header ${WRENFIELD_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wrenfield/${folder})
endforeach()

install(EXPORT wrenfieldTargets NAMESPACE wrenfield:: DESTINATION ${WRENFIELD_CMAKE_DIR})
install(EXPORT wrenfieldStaticTargets NAMESPACE wrenfield:: DESTINATION ${WRENFIELD_CMAKE_DIR})
configure_package_config_file(cmake/wrenfieldConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/wrenfieldConfig.cmake INSTALL_DESTINATION ${WRENFIELD_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wrenfieldConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wrenfieldConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/wrenfieldConfigVersion.cmake
  DESTINATION ${WRENFIELD_CMAKE_DIR})

# wrenfield.pc names its directories relative to its own place, so a copy
# installed under another prefix (cmake --install --prefix) still holds.
set(WRENFIELD_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${WRENFIELD_PC_DIR})
  set(WRENFIELD_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH WRENFIELD_PC_UP /${WRENFIELD_PC_DIR} /)
  set(WRENFIELD_PC_PREFIX "\${pcfiledir}/${WRENFIELD_PC_UP}")
  string(REGEX REPLACE "/$" "" WRENFIELD_PC_PREFIX ${WRENFIELD_PC_PREFIX})
endif()
configure_file(cmake/wrenfield.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wrenfield.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wrenfield.pc DESTINATION ${WRENFIELD_PC_DIR})
