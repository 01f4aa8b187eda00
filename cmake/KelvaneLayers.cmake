# The library is built from layers, one folder of src/ each, every layer an object library.
# A layer sees only itself and the layers it depends on (and theirs): its include path is a
# tree of links made at configure time holding just those folders of src/ and just the public
# headers those layers own. Including a header of a layer above, or of one the layer does not
# depend on, fails to compile with "No such file or directory".
#
#   kelvane_layer(<name> [DEPENDS <layer>...] [PUBLIC_HEADERS <path under include/kelvane>...]
#                 [LIBS <target>...])
#
# DEPENDS names layers defined before this one, so the layers can only ever point down.
# LIBS are the third-party libraries the layer's own sources use.

set(KELVANE_LAYER_TREES "${PROJECT_BINARY_DIR}/layers")
set(KELVANE_LAYERS "" CACHE INTERNAL "")

function(kelvane_layer name)
  cmake_parse_arguments(L "" "" "DEPENDS;PUBLIC_HEADERS;LIBS" ${ARGN})
  set(visible ${name})
  foreach(dep IN LISTS L_DEPENDS)
    if(NOT TARGET kelvane_${dep})
      message(FATAL_ERROR "Layer '${name}' depends on '${dep}', which is not a layer defined below it")
    endif()
    get_property(dep_visible GLOBAL PROPERTY KELVANE_LAYER_${dep}_VISIBLE)
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY KELVANE_LAYER_${name}_VISIBLE ${visible})
  set_property(GLOBAL PROPERTY KELVANE_LAYER_${name}_HEADERS ${L_PUBLIC_HEADERS})

  set(tree "${KELVANE_LAYER_TREES}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/kelvane/platform" "${tree}/kelvane/sys/ui")
  foreach(layer IN LISTS visible)
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${layer}" "${tree}/${layer}" SYMBOLIC)
    get_property(headers GLOBAL PROPERTY KELVANE_LAYER_${layer}_HEADERS)
    foreach(header IN LISTS headers)
      if(NOT EXISTS "${PROJECT_SOURCE_DIR}/include/kelvane/${header}")
        message(FATAL_ERROR "Layer '${layer}' owns include/kelvane/${header}, which does not exist")
      endif()
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/include/kelvane/${header}" "${tree}/kelvane/${header}" SYMBOLIC)
    endforeach()
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  add_library(kelvane_${name} OBJECT ${sources})
  target_compile_features(kelvane_${name} PRIVATE cxx_std_17)
  target_include_directories(kelvane_${name} PRIVATE "${tree}" "${KELVANE_GENERATED_DIR}")
  target_compile_definitions(kelvane_${name} PRIVATE KELVANE_BUILDING_LIBRARY)
  target_compile_options(kelvane_${name} PRIVATE ${KELVANE_WARNINGS})
  set_target_properties(kelvane_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Linking the layers below brings no objects (the library collects every layer's objects);
  # it records the dependency, for the build order and for `cmake --graphviz`.
  list(TRANSFORM L_DEPENDS PREPEND kelvane_ OUTPUT_VARIABLE dep_targets)
  target_link_libraries(kelvane_${name} PRIVATE ${dep_targets} nlohmann_json::nlohmann_json Threads::Threads ${L_LIBS})
  set_target_properties(kelvane_${name} PROPERTIES UNITY_BUILD ${KELVANE_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  if(KELVANE_PRECOMPILED_HEADERS)
    if(TARGET kelvane_platform AND NOT name STREQUAL "platform")
      target_precompile_headers(kelvane_${name} REUSE_FROM kelvane_platform)
    else()
      target_precompile_headers(kelvane_${name} PRIVATE
        <nlohmann/json.hpp> <string> <vector> <map> <memory> <functional> <optional> <mutex>)
    endif()
  endif()
  set(KELVANE_LAYERS ${KELVANE_LAYERS} ${name} CACHE INTERNAL "")
  set_property(GLOBAL APPEND PROPERTY KELVANE_LAYER_LIBS ${L_LIBS})
endfunction()
