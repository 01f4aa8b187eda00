# Third-party libraries the SDK is built on; every one is a Debian package. The same file
# finds them for the build and, installed beside the package, for an app that links the
# static library (a shared library keeps them to itself).
#
# kelvane_find_dependencies(<found-variable> <REQUIRED|QUIET>): finds every dependency; pkg-config
# modules become imported targets named PkgConfig::KELVANE_<NAME>. Runs in a function so that
# the search leaves no variables behind in the caller's scope, only the imported targets.
function(kelvane_find_dependencies found_var mode)
  set(missing "")
  macro(_kelvane_package name)
    find_package(${name} ${ARGN} QUIET)
    if(NOT ${name}_FOUND)
      list(APPEND missing ${name})
    endif()
  endmacro()
  macro(_kelvane_module prefix)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${ARGN})
    if(NOT ${prefix}_FOUND)
      list(APPEND missing "${ARGN}")
    endif()
  endmacro()

  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    list(APPEND missing pkg-config)
  else()
    _kelvane_module(KELVANE_PLIST libplist-2.0)
    _kelvane_module(KELVANE_UUID uuid)
    _kelvane_module(KELVANE_GEOGRAPHICLIB geographiclib)
    _kelvane_module(KELVANE_LIBXML2 libxml-2.0)
    _kelvane_module(KELVANE_RABBITMQ librabbitmq)
    # The view layer: drawing, text and pictures.
    _kelvane_module(KELVANE_PANGOCAIRO pangocairo cairo fontconfig)
    # The desktop's services on D-Bus: notifications, the Secret Service, GeoClue, URL handlers.
    _kelvane_module(KELVANE_GIO gio-2.0 gio-unix-2.0)
    _kelvane_module(KELVANE_SECRET libsecret-1)
  endif()
  _kelvane_package(Threads)
  _kelvane_package(CURL)
  _kelvane_package(OpenSSL)
  _kelvane_package(SQLite3)
  _kelvane_package(ICU COMPONENTS uc i18n)
  _kelvane_package(PNG)
  _kelvane_package(JPEG)
  _kelvane_package(GIF)

  if(missing)
    if(mode STREQUAL "REQUIRED")
      message(FATAL_ERROR "Kelvane needs these libraries, which were not found: ${missing}")
    endif()
    set(${found_var} FALSE PARENT_SCOPE)
    set(${found_var}_MISSING "${missing}" PARENT_SCOPE)
  else()
    set(${found_var} TRUE PARENT_SCOPE)
  endif()
endfunction()
