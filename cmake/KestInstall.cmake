# Install rules. Components:
#   runtime      libKestLib.so.<version> with its SONAME link, the emulator
#                kest-ens-sim in <libexecdir>/kestlib, the sample ring reader
#                kest-ring-reader and the udev rule for the ENS's USB bridge in
#                <KEST_UDEV_RULES_DIR> (package libkestlib1)
#   python       the Python package kestlib in <KEST_PYTHON_INSTALL_DIR> and its
#                command kest in <bindir> (package python3-kestlib)
#   development  kestlib.h, kestlib_codes.h, kestlib_ext.h, kest_ring.h, the libKestLib.so link, the CMake package
#                (find_package(KestLib) -> KestLib::KestLib), kestlib.pc, the
#                documents and examples (package libkestlib-dev)
#   debug        the debug information of the installed binaries, for builds
#                that have some (Debug, RelWithDebInfo); only on request:
#                cmake --install <build> --component debug
# Installed binaries carry no debug information: it is stripped at install time
# and, for a build that has some, kept in <dir>/.debug/<file>.debug, which the
# binary names in its .gnu_debuglink section so gdb finds it.

include(CMakePackageConfigHelpers)

set(KEST_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestLib)

string(TOUPPER "${CMAKE_BUILD_TYPE}" kest_build_type)
set(kest_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kest_build_type}}")
if(kest_flags MATCHES "(^| )-g")
  set(KEST_HAS_DEBUG_INFO ON)
else()
  set(KEST_HAS_DEBUG_INFO OFF)
endif()

# kest_install_stripped(target destination component): installs the target's
# file into destination (relative to the prefix) without debug information.
function(kest_install_stripped target destination component)
  if(NOT CMAKE_OBJCOPY)
    message(WARNING "objcopy not found: ${target} is installed with its debug information")
    return()
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  if(KEST_HAS_DEBUG_INFO)
    set(debug_name "$<TARGET_FILE_NAME:${target}>.debug")
    set(build_debug "${PROJECT_BINARY_DIR}/debug-info/${debug_name}")
    install(CODE "
      file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/debug-info\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug
        \"$<TARGET_FILE:${target}>\" \"${build_debug}\" COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug
        \"--add-gnu-debuglink=${build_debug}\" \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT ${component})
    install(CODE "
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${target}>\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/.debug/${debug_name}\"
        COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT debug EXCLUDE_FROM_ALL)
  else()
    install(CODE "
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug \"${installed}\"
        COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT ${component})
  endif()
endfunction()

install(TARGETS KestLib EXPORT KestLibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development)
kest_install_stripped(KestLib ${CMAKE_INSTALL_LIBDIR} runtime)

install(TARGETS kest-ens-sim RUNTIME DESTINATION ${KEST_SIM_INSTALL_DIR} COMPONENT runtime)
kest_install_stripped(kest-ens-sim ${KEST_SIM_INSTALL_DIR} runtime)

# The reader of the shared-memory sample ring for other programs: the program
# (runtime) and its header-only C interface (development).
install(TARGETS kest-ring-reader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
kest_install_stripped(kest-ring-reader ${CMAKE_INSTALL_BINDIR} runtime)

install(FILES ${PROJECT_SOURCE_DIR}/include/kestlib.h ${PROJECT_SOURCE_DIR}/include/kestlib_codes.h ${PROJECT_SOURCE_DIR}/include/kestlib_ext.h
  ${PROJECT_SOURCE_DIR}/tools/ring-reader/kest_ring.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT KestLibTargets NAMESPACE KestLib:: DESTINATION ${KEST_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestLibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestLibConfig.cmake INSTALL_DESTINATION ${KEST_CMAKE_PACKAGE_DIR}
  PATH_VARS KEST_SIM_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestLibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestLibConfig.cmake ${PROJECT_BINARY_DIR}/KestLibConfigVersion.cmake
  DESTINATION ${KEST_CMAKE_PACKAGE_DIR} COMPONENT development)

# kestlib.pc names the prefix the files are installed under, which is known only
# at install time (cmake --install --prefix, or the package's /usr).
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestlib.pc.in ${PROJECT_BINARY_DIR}/kestlib.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/kestlib.pc.in\" kest_pc)
  string(REPLACE \"%KEST_PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" kest_pc \"\${kest_pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/kestlib.pc\" \"\${kest_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/kestlib.pc\")"
  COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  COMPONENT development FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT development PATTERN "__pycache__" EXCLUDE)

# The udev rule that gives the logged-in user and the plugdev group the ENS's
# USB bridge. udev reads /usr/lib/udev/rules.d (and /etc/udev/rules.d): under
# another prefix the rule is installed, but udev sees it only once copied there.
set(KEST_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule is installed, relative to the prefix (or absolute)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-kest-ens.rules
  DESTINATION ${KEST_UDEV_RULES_DIR} COMPONENT runtime)

# The Python package and the kest command. The command finds the package
# installed beside it (it is where Debian's python3 searches under /usr).
set(KEST_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the Python package kestlib is installed, relative to the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kestlib DESTINATION ${KEST_PYTHON_INSTALL_DIR}
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
file(RELATIVE_PATH KEST_PYTHON_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR}
  /prefix/${KEST_PYTHON_INSTALL_DIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/python/kest.in ${PROJECT_BINARY_DIR}/kest @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/kest DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)
