# The Debian packages, one for each part installed: the programs (with the
# desktop entry, the icons and the manual pages), the shared library, what
# building against it needs, and the Python module. Built with
# scripts/package.sh (cpack -G DEB in build/).
set(UNSHARP_COMPONENTS program library development)
if(BUILD_PYTHON)
  list(APPEND UNSHARP_COMPONENTS python)
endif()

# Every package's documents under its own name: the copyright file and the
# changelog, compressed as Debian wants it.
set(UNSHARP_DEBIAN ${CMAKE_CURRENT_LIST_DIR}/debian)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nc ${UNSHARP_DEBIAN}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
                   DEPENDS ${UNSHARP_DEBIAN}/changelog)
add_custom_target(compressed_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
set(UNSHARP_PACKAGES unsharp-demo libunsharp0 libunsharp-dev python3-unsharp)
foreach(component package IN ZIP_LISTS UNSHARP_COMPONENTS UNSHARP_PACKAGES)
  if(component)
    install(FILES ${UNSHARP_DEBIAN}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${UNSHARP_COMPONENTS})
set(CPACK_PACKAGE_NAME unsharp-demo)
set(CPACK_PACKAGE_VENDOR "unsharp-demo developers")
set(CPACK_PACKAGE_CONTACT "unsharp-demo developers <maintainers@unsharp-demo.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs and the module need the library built beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(UNSHARP_SAME_LIBRARY "libunsharp0 (= ${PROJECT_VERSION})")
set(UNSHARP_ABOUT "
The blur is the recursive (IIR) Gaussian filter of Young and van Vliet,
whose cost does not grow with the radius; its output bytes are exactly
defined, the same from every program and interface.")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME unsharp-demo)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
# Beside the libraries found by dpkg-shlibdeps: a font for the Chinese text
# and Qt's own Chinese texts. The programs carry the filters themselves.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "unsharp-mask sharpening with a recursive Gaussian blur
A desktop program that sharpens a picture with an unsharp mask, and a
command, unsharp, that applies the same filter to picture files byte for
byte alike.${UNSHARP_ABOUT}")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libunsharp0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "recursive Gaussian blur and unsharp mask - shared library
A small C library that blurs and sharpens pictures of 8-bit, 16-bit or
float samples, 1, 3 or 4 channels, in place or into another buffer.${UNSHARP_ABOUT}")
# The dynamic linker's cache is refreshed by a trigger (scripts/package.sh
# drops the ldconfig calls CPack writes into the scripts).
# The symbols file names the version each exported symbol came in.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${UNSHARP_DEBIAN}/triggers ${UNSHARP_DEBIAN}/symbols)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libunsharp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${UNSHARP_SAME_LIBRARY}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "recursive Gaussian blur and unsharp mask - development files
The C header and a C++ header of libunsharp, the link name, a CMake
package (find_package(Unsharp), target Unsharp::unsharp) and a pkg-config
file.${UNSHARP_ABOUT}")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-unsharp)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${UNSHARP_SAME_LIBRARY}, python3 (>= 3.11~), python3 (<< 3.12), python3-numpy")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "recursive Gaussian blur and unsharp mask - Python 3 module
The module unsharp: sharpen() and blur() on uint8, uint16 and float32 numpy
arrays of shape (H, W), (H, W, 1), (H, W, 3) or (H, W, 4).${UNSHARP_ABOUT}")
include(CPack)

