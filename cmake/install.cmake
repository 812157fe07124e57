# What `cmake --install` puts where, the files that let other builds find the library
# (pkg-config and a CMake package), and the Debian package cpack makes of the same.
include(CMakePackageConfigHelpers)

install(TARGETS unqvtx qvtx crnsynth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qvtx_shared qvtx_static EXPORT qvtxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/qvtx/qvtx.h "${QVTX_GENERATED_INCLUDE}/qvtx/version.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvtx)
foreach(page ${QVTX_MAN_PAGES})
  install(FILES "${CMAKE_BINARY_DIR}/man/${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# pkg-config: the shared library, or with --static the archive and what it needs.
# Relative to where the file is found, so that the tree can be installed under any prefix.
set(QVTX_PC_LIBS_PRIVATE "-lstdc++ -lm ${CMAKE_THREAD_LIBS_INIT}")
string(STRIP "${QVTX_PC_LIBS_PRIVATE}" QVTX_PC_LIBS_PRIVATE)
file(RELATIVE_PATH QVTX_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QVTX_PC_TO_PREFIX "${QVTX_PC_TO_PREFIX}")
configure_file(cmake/qvtx.pc.in "${CMAKE_BINARY_DIR}/qvtx.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/qvtx.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(qvtx): qvtx::qvtx is the shared library, qvtx::qvtx_static the archive.
set(QVTX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvtx)
install(EXPORT qvtxTargets NAMESPACE qvtx:: DESTINATION ${QVTX_CMAKE_DIR})
configure_package_config_file(cmake/qvtxConfig.cmake.in "${CMAKE_BINARY_DIR}/qvtxConfig.cmake"
  INSTALL_DESTINATION ${QVTX_CMAKE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/qvtxConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/qvtxConfig.cmake" "${CMAKE_BINARY_DIR}/qvtxConfigVersion.cmake"
  DESTINATION ${QVTX_CMAKE_DIR})

set(CPACK_PACKAGE_NAME qvtx)
set(CPACK_PACKAGE_VENDOR "qvtx developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "qvtx developers <qvtx@example.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The package's dependencies, from what the programs and the library link, where the tool
# that finds them is installed.
find_program(QVTX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QVTX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
