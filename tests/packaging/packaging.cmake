# cmake -P: install the SDK (KIND static: this build's package; shared: the shared package the
# same build made from the same objects), then build a small app against the install three
# ways, with CMake's find_package, with Meson and with a plain Makefile (both through
# pkg-config), and run each.
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The README shows the quick-start sample verbatim.
file(READ ${README} readme)
file(READ ${QUICKSTART} quickstart)
string(FIND "${readme}" "${quickstart}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show examples/quickstart.cpp as it is")
endif()

# The "Desktop apps" sample is the GTK shop's code as it is.
string(REGEX MATCH "## Desktop apps.*" desktop "${readme}")
string(REGEX MATCH "```cpp\n([^`]*)```" desktop_block "${desktop}")
set(desktop_code "${CMAKE_MATCH_1}")
file(READ ${GTK_SHOP} gtk_shop)
string(FIND "${gtk_shop}" "${desktop_code}" at)
if(desktop_code STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "README.md's \"Desktop apps\" sample is not part of examples/gtk_shop.cpp as it is")
endif()

# And its Qt sample is the Qt shop's code as it is.
string(REGEX MATCH "### Qt 6 Widgets.*" desktop_qt "${readme}")
string(REGEX MATCH "```cpp\n([^`]*)```" desktop_qt_block "${desktop_qt}")
set(desktop_qt_code "${CMAKE_MATCH_1}")
file(READ ${QT_SHOP} qt_shop)
string(FIND "${qt_shop}" "${desktop_qt_code}" at)
if(desktop_qt_code STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "README.md's Qt sample is not part of examples/qt_shop.cpp as it is")
endif()

set(prefix ${WORK_DIR}/prefix)
if(KIND STREQUAL "static")
  run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
else()
  run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --component shared_package --prefix ${prefix})
  file(GLOB libraries ${prefix}/lib*/libkelvane.so.*.*.*)
  if(NOT libraries)
    message(FATAL_ERROR "no libkelvane.so.<version> was installed")
  endif()
  list(GET libraries 0 library)
  run("reading the library's dynamic section" readelf -d ${library})
  if(NOT output MATCHES "SONAME[^\n]*libkelvane\\.so\\.1\\]")
    message(FATAL_ERROR "libkelvane has no SONAME libkelvane.so.1:\n${output}")
  endif()
  # The public surface is exported, the SDK's internals are not.
  run("listing exported symbols" nm -D -C --defined-only ${library})
  if(NOT output MATCHES "kelvane::KelvaneSDK::sharedInstance")
    message(FATAL_ERROR "libkelvane does not export the facade")
  endif()
  if(output MATCHES "KelvaneStoreController|TagQueue|kelvane::detail::")
    message(FATAL_ERROR "libkelvane exports internal symbols")
  endif()
endif()

run("configuring the app" ${CMAKE_COMMAND} -S ${APP_SOURCE_DIR} -B ${WORK_DIR}/app -G ${GENERATOR}
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DQUICKSTART_SOURCE=${QUICKSTART} -DGTK_SHOP_SOURCE=${GTK_SHOP} -DQT_SHOP_SOURCE=${QT_SHOP})
run("building the app" ${CMAKE_COMMAND} --build ${WORK_DIR}/app)
run("running the app" ${WORK_DIR}/app/app)
message(STATUS "${output}")
if(NOT output MATCHES "public surface: ok")
  message(FATAL_ERROR "the app did not run as expected:\n${output}")
endif()

# pkg-config: the .pc files are installed, and their flags link an app (the static library's with
# --static) in Meson and in a plain Makefile.
file(GLOB pc_dirs LIST_DIRECTORIES true ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
if(NOT pc_dirs)
  message(FATAL_ERROR "no pkgconfig folder was installed")
endif()
list(GET pc_dirs 0 pc_dir)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
foreach(library kelvane kelvane_gtk kelvane_qt)
  string(REPLACE "_" "-" pc ${library})
  file(GLOB installed ${lib_dir}/lib${library}.*)
  if(installed AND NOT EXISTS ${pc_dir}/${pc}.pc)
    message(FATAL_ERROR "lib${library} was installed without ${pc}.pc")
  endif()
endforeach()
if(KIND STREQUAL "static")
  set(static_kelvane true)
  set(make_static STATIC=1)
else()
  set(static_kelvane false)
  set(make_static "")
endif()
# The library folder for the shared library at run time (the apps carry no rpath to it).
set(app_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} LD_LIBRARY_PATH=${lib_dir})

# The apps' own code is compiled without the sanitizers (quicker; nothing of theirs is under
# test) and linked with them, as the library's objects need.
set(meson_src ${WORK_DIR}/meson-src)
file(COPY ${APP_SOURCE_DIR}/../meson/ ${APP_SOURCE_DIR}/main.cpp ${GTK_SHOP} DESTINATION ${meson_src})
find_program(MESON meson REQUIRED)
run("configuring the Meson app" ${app_env} ${MESON} setup ${WORK_DIR}/meson ${meson_src}
    -Dstatic_kelvane=${static_kelvane} "-Dcpp_link_args=${FLAGS}")
run("building the Meson app" ${app_env} ${MESON} compile -C ${WORK_DIR}/meson)
run("running the Meson app" ${app_env} ${WORK_DIR}/meson/app)
if(NOT output MATCHES "public surface: ok")
  message(FATAL_ERROR "the Meson app did not run as expected:\n${output}")
endif()

set(make_src ${WORK_DIR}/make)
file(COPY ${APP_SOURCE_DIR}/../make/Makefile ${APP_SOURCE_DIR}/main.cpp ${QT_SHOP} DESTINATION ${make_src})
set(make_cxx "${LAUNCHER} c++")
string(STRIP "${make_cxx}" make_cxx)
run("building the Makefile app" ${app_env} make -C ${make_src} ${make_static} "CXX=${make_cxx}" "LDFLAGS=${FLAGS}")
run("running the Makefile app" ${app_env} ${make_src}/app)
if(NOT output MATCHES "public surface: ok")
  message(FATAL_ERROR "the Makefile app did not run as expected:\n${output}")
endif()
