# The installed package: the library, the desktop adapters, the headers and resources, the CMake
# package and the pkg-config files (kelvane.pc, kelvane-gtk.pc, kelvane-qt.pc).
#
# A static build installs, besides its own static package (the default component), a shared
# package made from the same objects (the component "shared_package", installed only when asked
# for: `cmake --install <build> --component shared_package`). The packaging test installs both
# without building the library twice.
include(CMakePackageConfigHelpers)

set(KELVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)
set(KELVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The .pc files find the prefix from where they lie, so that an install moved elsewhere (or made
# with `cmake --install --prefix`) still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KELVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _kelvane_up "/root/${KELVANE_PKGCONFIG_DIR}" "/root")
  string(REGEX REPLACE "/$" "" _kelvane_up "${_kelvane_up}")
  set(KELVANE_PC_PREFIX "\${pcfiledir}/${_kelvane_up}")
endif()
# The third-party libraries of the static library as pkg-config modules: the same libraries as
# cmake/KelvaneDependencies.cmake finds, one for one. libcurl is named as a library instead:
# Debian's libcurl.pc lists, for `pkg-config --static`, the libraries of a static libcurl
# (libpsl, GSSAPI, LDAP, ...) whose development packages libcurl4-openssl-dev does not bring,
# and the shared libcurl the app links needs none of them.
set(KELVANE_PC_REQUIRES_PRIVATE "libplist-2.0 uuid geographiclib libxml-2.0 librabbitmq pangocairo cairo fontconfig gio-2.0 gio-unix-2.0 libsecret-1 openssl sqlite3 icu-uc icu-i18n libpng libjpeg libgif")
set(KELVANE_PC_LIBS_PRIVATE "-lcurl -pthread")

# kelvane_write_pc(<file> NAME <name> DESCRIPTION <text> LIB <library> REQUIRES <modules>
#                  [REQUIRES_PRIVATE <modules>] [LIBS_PRIVATE <flags>])
function(kelvane_write_pc file)
  cmake_parse_arguments(P "" "NAME;DESCRIPTION;LIB;REQUIRES;REQUIRES_PRIVATE;LIBS_PRIVATE" "" ${ARGN})
  set(text "prefix=${KELVANE_PC_PREFIX}\nincludedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\nlibdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n\n")
  string(APPEND text "Name: ${P_NAME}\nDescription: ${P_DESCRIPTION}\nVersion: ${PROJECT_VERSION}\n")
  string(APPEND text "Requires: ${P_REQUIRES}\n")
  if(P_REQUIRES_PRIVATE)
    string(APPEND text "Requires.private: ${P_REQUIRES_PRIVATE}\n")
  endif()
  string(APPEND text "Cflags: -I\${includedir}\nLibs: -L\${libdir} -l${P_LIB}\n")
  if(P_LIBS_PRIVATE)
    string(APPEND text "Libs.private: ${P_LIBS_PRIVATE}\n")
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# kelvane_install_package(<component> <shared: ON|OFF> <library target> [gtk target] [qt target])
# Installs one package: its libraries, headers, resources, CMake package and .pc files.
function(kelvane_install_package component shared library)
  set(gtk_target "${ARGV3}")
  set(qt_target "${ARGV4}")
  set(opts COMPONENT ${component})
  set(dir "${PROJECT_BINARY_DIR}/package-${component}")
  # The export files of two packages of one build must differ in name (CMake generates them
  # by destination and name): the shared package's are KelvaneShared*Targets.cmake.
  set(KELVANE_TARGETS_PREFIX Kelvane)
  if(NOT component STREQUAL "Unspecified")
    list(APPEND opts EXCLUDE_FROM_ALL)
    set(KELVANE_TARGETS_PREFIX KelvaneShared)
  endif()
  set(destinations
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} ${opts}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ${opts}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${opts})
  install(TARGETS ${library} EXPORT KelvaneTargets-${component} ${destinations}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT KelvaneTargets-${component} FILE ${KELVANE_TARGETS_PREFIX}Targets.cmake NAMESPACE Kelvane::
          DESTINATION ${KELVANE_CMAKE_DIR} ${opts})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${opts})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvane ${opts})

  set(BUILD_SHARED_LIBS ${shared})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelvaneConfig.cmake.in
    ${dir}/KelvaneConfig.cmake INSTALL_DESTINATION ${KELVANE_CMAKE_DIR})
  write_basic_package_version_file(${dir}/KelvaneConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${dir}/KelvaneConfig.cmake ${dir}/KelvaneConfigVersion.cmake
                ${PROJECT_SOURCE_DIR}/cmake/KelvaneDependencies.cmake
          DESTINATION ${KELVANE_CMAKE_DIR} ${opts})

  # pkg-config: a static library names every library the app's link needs (pkg-config --static,
  # Meson's static dependencies and a plain Makefile use them); a shared one keeps them to itself.
  if(shared)
    set(requires_private "")
    set(libs_private "")
  else()
    set(requires_private "${KELVANE_PC_REQUIRES_PRIVATE}")
    set(libs_private "${KELVANE_PC_LIBS_PRIVATE}")
  endif()
  kelvane_write_pc(${dir}/kelvane.pc NAME Kelvane LIB kelvane
    DESCRIPTION "Kelvane SDK for C++: customer engagement (C++17)"
    REQUIRES "nlohmann_json >= 3" REQUIRES_PRIVATE "${requires_private}" LIBS_PRIVATE "${libs_private}")
  set(pc_files ${dir}/kelvane.pc)
  if(gtk_target)
    install(TARGETS ${gtk_target} EXPORT KelvaneGtkTargets-${component} ${destinations})
    install(EXPORT KelvaneGtkTargets-${component} FILE ${KELVANE_TARGETS_PREFIX}GtkTargets.cmake NAMESPACE Kelvane::
            DESTINATION ${KELVANE_CMAKE_DIR} ${opts})
    # The app's own code uses GTK with the adapter: gtk4 is public either way.
    kelvane_write_pc(${dir}/kelvane-gtk.pc NAME "Kelvane GTK" LIB kelvane_gtk
      DESCRIPTION "The Kelvane SDK's screens in a GTK 4 window" REQUIRES "kelvane = ${PROJECT_VERSION} gtk4")
    list(APPEND pc_files ${dir}/kelvane-gtk.pc)
  endif()
  if(qt_target)
    install(TARGETS ${qt_target} EXPORT KelvaneQtTargets-${component} ${destinations})
    install(EXPORT KelvaneQtTargets-${component} FILE ${KELVANE_TARGETS_PREFIX}QtTargets.cmake NAMESPACE Kelvane::
            DESTINATION ${KELVANE_CMAKE_DIR} ${opts})
    if(shared)
      set(requires_private "")
    else()
      set(requires_private "pangocairo")
    endif()
    kelvane_write_pc(${dir}/kelvane-qt.pc NAME "Kelvane Qt" LIB kelvane_qt
      DESCRIPTION "The Kelvane SDK's screens in a Qt 6 Widgets window"
      REQUIRES "kelvane = ${PROJECT_VERSION} Qt6Widgets" REQUIRES_PRIVATE "${requires_private}")
    list(APPEND pc_files ${dir}/kelvane-qt.pc)
  endif()
  install(FILES ${pc_files} DESTINATION ${KELVANE_PKGCONFIG_DIR} ${opts})
endfunction()

# kelvane_host_library(<name> SOURCES <file>... [PUBLIC_LIBS <target>...] [PRIVATE_LIBS <target>...]
#                      [DEFINITIONS <definition>...])
# A desktop adapter, Kelvane::<name> (kelvane_<name>): compiled once, linked as the package's
# library and, beside a static build with tests, as the shared package's too.
function(kelvane_host_library name)
  cmake_parse_arguments(H "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;DEFINITIONS" ${ARGN})
  add_library(kelvane_${name}_objects OBJECT ${H_SOURCES})
  target_link_libraries(kelvane_${name}_objects PRIVATE kelvane ${H_PUBLIC_LIBS} ${H_PRIVATE_LIBS})
  target_compile_definitions(kelvane_${name}_objects PRIVATE ${H_DEFINITIONS})
  target_compile_options(kelvane_${name}_objects PRIVATE ${KELVANE_WARNINGS})
  set_target_properties(kelvane_${name}_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set(variants kelvane_${name})
  if(TARGET kelvane_shared_package)
    list(APPEND variants kelvane_${name}_shared_package)
  endif()
  foreach(target IN LISTS variants)
    if(target STREQUAL "kelvane_${name}")
      add_library(${target} $<TARGET_OBJECTS:kelvane_${name}_objects>)
      target_link_libraries(${target} PUBLIC kelvane ${H_PUBLIC_LIBS} PRIVATE ${H_PRIVATE_LIBS})
    else()
      add_library(${target} SHARED $<TARGET_OBJECTS:kelvane_${name}_objects>)
      target_link_libraries(${target} PUBLIC kelvane_shared_package ${H_PUBLIC_LIBS} PRIVATE ${H_PRIVATE_LIBS})
      set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/shared-package)
    endif()
    set_target_properties(${target} PROPERTIES
      LINKER_LANGUAGE CXX
      OUTPUT_NAME kelvane_${name}
      EXPORT_NAME ${name}
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
  endforeach()
  add_library(Kelvane::${name} ALIAS kelvane_${name})
endfunction()
