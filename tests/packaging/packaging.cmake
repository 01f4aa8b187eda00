# cmake -P: install the SDK (KIND static: this build; shared: a build of its own with
# BUILD_SHARED_LIBS=ON), configure a small app against the install, build it and run it.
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
  run("configuring the shared library"
      ${CMAKE_COMMAND} -S ${SDK_SOURCE_DIR} -B ${WORK_DIR}/sdk -G ${GENERATOR}
      # Unoptimised and without debug information: the check is about the library's shape.
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
      -DBUILD_SHARED_LIBS=ON -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_EXAMPLES=OFF)
  run("building the shared library" ${CMAKE_COMMAND} --build ${WORK_DIR}/sdk)
  run("installing" ${CMAKE_COMMAND} --install ${WORK_DIR}/sdk --prefix ${prefix})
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
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DQUICKSTART_SOURCE=${QUICKSTART} -DGTK_SHOP_SOURCE=${GTK_SHOP} -DQT_SHOP_SOURCE=${QT_SHOP})
run("building the app" ${CMAKE_COMMAND} --build ${WORK_DIR}/app)
run("running the app" ${WORK_DIR}/app/app)
message(STATUS "${output}")
if(NOT output MATCHES "public surface: ok")
  message(FATAL_ERROR "the app did not run as expected:\n${output}")
endif()
