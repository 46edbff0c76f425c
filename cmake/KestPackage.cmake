# Debian packages (CPack): cmake --build <build> --target package writes
#   <build>/packages/libkestlib1_<version>_<arch>.deb     library, emulator, udev rule
#   <build>/packages/libkestlib-dev_<version>_<arch>.deb  header, CMake package, kestlib.pc, documents
#   <build>/packages/python3-kestlib_<version>_all.deb    the Python package and the kest command
# all installable with apt install ./<file>.deb. The packages install under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestlib)
set(CPACK_PACKAGE_VENDOR "KestLib")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Host library that drives the ENS neurostimulation and sensing device")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The install rules write kestlib.pc for the prefix they install under: with
# DESTDIR that is the package's own prefix, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development python)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KestLib maintainers <kestlib@localhost>")
# Depends from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestlib1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Below the summary line (CPACK_PACKAGE_DESCRIPTION_SUMMARY).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "The library libKestLib.so, the ENS emulator kest-ens-sim, which the library
starts for work without a device, the sample ring reader kest-ring-reader, and
the udev rule that gives the logged-in user and the plugdev group access to the
ENS's USB bridge.")
# A shlibs file.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig, and udev's reload of its rules where udev runs.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/libkestlib1/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/libkestlib1/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestlib-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkestlib1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Development files: the header kestlib.h, the link libKestLib.so, the CMake
package (find_package(KestLib)), the pkg-config file kestlib.pc, documents and
examples.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestlib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "libkestlib1 (= ${PROJECT_VERSION}), python3 (>= 3.9), python3-numpy, python3-zmq")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-matplotlib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/python3-kestlib/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/python3-kestlib/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "The Python package kestlib (ctypes and numpy over libKestLib: sessions, stimulation,
sensing into numpy arrays, the shared-memory sample ring, the network stream's
subscriber) and the kest command: kest stream, kest stim, kest session, kest sim,
kest keygen, kest streams and kest doctor.")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Library and emulator")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime)
cpack_add_component(python DISPLAY_NAME "Python package and the kest command" DEPENDS runtime)
