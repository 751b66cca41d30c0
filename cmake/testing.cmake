# Conventions that let each component add modules and tests with little CMake:
#   <component>/<module>/*.cpp          -> static library <component>_<module> of the files its
#                                          vrell_module line lists
#   <component>/tests/<module>_*_test.cpp or <module>_test.cpp
#                                       -> one GoogleTest executable per file, linked to that module
#   <component>/tests/tools/*.cpp       -> helper executables that tests drive (bin/<name>)
#   <component>/tests/*.test.mjs        -> node --test files (the npm peers resolve from the root)
include(GoogleTest)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# Published test vectors live beside the repository, not in it.
set(VRELL_VECTORS_DIR "$ENV{VRELL_VECTORS_DIR}")
if(NOT VRELL_VECTORS_DIR)
  foreach(candidate ${PROJECT_SOURCE_DIR}/../shared/vectors /work/shared/vectors)
    if(EXISTS ${candidate}/bech32-bip173.txt)
      get_filename_component(VRELL_VECTORS_DIR ${candidate} REALPATH)
      break()
    endif()
  endforeach()
endif()

set(VRELL_TEST_ENV
  "VRELL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "VRELL_BINARY_DIR=${PROJECT_BINARY_DIR}"
  "VRELL_BIN_DIR=${PROJECT_BINARY_DIR}/bin"
  "VRELL_NODE=${NODE_EXECUTABLE}")

# Two precompiled headers for the whole tree, each built once by an anchor target and reused by
# every other target (a PCH per target costs minutes of CPU and hundreds of MB each).
function(vrell_pch_anchors)
  add_library(vrell_pch_std STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(vrell_pch_std PRIVATE fmt::fmt)
  target_precompile_headers(vrell_pch_std PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_std.hpp)
  add_library(vrell_pch_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(vrell_pch_asio PRIVATE boost_impl fmt::fmt)
  target_precompile_headers(vrell_pch_asio PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_std.hpp
    ${PROJECT_SOURCE_DIR}/cmake/pch_asio.hpp)
endfunction()

# vrell_pch(<target> [ASIO]): reuse the shared precompiled header. ASIO needs the target to link
# boost_impl (its defines must match the anchor's).
function(vrell_pch target)
  cmake_parse_arguments(P "ASIO" "" "" ${ARGN})
  if(P_ASIO)
    target_precompile_headers(${target} REUSE_FROM vrell_pch_asio)
  else()
    target_precompile_headers(${target} REUSE_FROM vrell_pch_std)
  endif()
endfunction()

# vrell_module(<component> <module> [PCH_ASIO | NO_PCH] [SOURCES <files...>] DEPS <targets...>)
# SOURCES names the folder's .cpp files, one a line (scripts/check_module_deps.mjs checks that none
# is left out); a module without them is headers only. NO_PCH: for sources whose own compile flags
# (a package's -pthread, say) would not match the shared precompiled headers.
function(vrell_module component module)
  cmake_parse_arguments(M "PCH_ASIO;NO_PCH" "" "DEPS;SOURCES" ${ARGN})
  list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${module}/ OUTPUT_VARIABLE sources)
  set(target ${component}_${module})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(M_PCH_ASIO)
      vrell_pch(${target} ASIO)
    elseif(NOT M_NO_PCH)
      vrell_pch(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# vrell_component_tests(<component> [PCH_ASIO_MODULES <modules...>] EXTRA_LIBS <targets...>)
function(vrell_component_tests component)
  cmake_parse_arguments(T "" "" "EXTRA_LIBS;PCH_ASIO_MODULES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX MATCH "^[a-z0-9]+" module ${stem})
    set(target ${component}_${stem})
    add_executable(${target} ${test} ${support})
    if(TARGET ${component}_${module})
      set(lib ${component}_${module})
    else()
      set(lib ${component})
    endif()
    target_link_libraries(${target} PRIVATE ${lib} ${T_EXTRA_LIBS} vrell_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      VRELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VRELL_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VRELL_BIN_DIR="${PROJECT_BINARY_DIR}/bin" VRELL_NODE="${NODE_EXECUTABLE}"
      VRELL_VECTORS_DIR="${VRELL_VECTORS_DIR}")
    if(module IN_LIST T_PCH_ASIO_MODULES)
      vrell_pch(${target} ASIO)
    else()
      vrell_pch(${target})
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${VRELL_TEST_ENV}" TIMEOUT 300)
  endforeach()

  file(GLOB tools CONFIGURE_DEPENDS ${dir}/tools/*.cpp)
  foreach(tool ${tools})
    get_filename_component(stem ${tool} NAME_WE)
    add_executable(${stem} ${tool})
    target_link_libraries(${stem} PRIVATE ${component} ${T_EXTRA_LIBS})
    vrell_pch(${stem})
  endforeach()

  file(GLOB node_tests CONFIGURE_DEPENDS ${dir}/*.test.mjs)
  foreach(node_test ${node_tests})
    get_filename_component(name ${node_test} NAME)
    string(REPLACE ".test.mjs" "" name ${name})
    add_test(NAME ${component}.node.${name} COMMAND ${NODE_EXECUTABLE} --test ${node_test})
    set_tests_properties(${component}.node.${name} PROPERTIES ENVIRONMENT "${VRELL_TEST_ENV}" TIMEOUT 300)
  endforeach()
endfunction()
