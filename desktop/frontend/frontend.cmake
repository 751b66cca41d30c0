# The web frontend (an npm project; scripts/setup installs its locked packages): `vite build` into
# the build tree (its icons rendered from the application icon's SVG), which the program's asset table embeds; its unit tests (Vitest) and browser tests
# (playwright-core with Debian's chromium, under node --test) run from CTest.
set(DESKTOP_FRONTEND_SRC ${CMAKE_CURRENT_LIST_DIR})
set(DESKTOP_FRONTEND_DIST ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
set(DESKTOP_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist.stamp)
file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS ${DESKTOP_FRONTEND_SRC}/src/* ${DESKTOP_FRONTEND_SRC}/public/*)
add_custom_command(
  OUTPUT ${DESKTOP_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env QUELLAN_FRONTEND_OUT=${DESKTOP_FRONTEND_DIST}
          ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${DESKTOP_FRONTEND_STAMP}
  WORKING_DIRECTORY ${DESKTOP_FRONTEND_SRC}
  DEPENDS ${frontend_inputs} ${DESKTOP_FRONTEND_SRC}/index.html ${DESKTOP_FRONTEND_SRC}/vite.config.ts
          ${DESKTOP_FRONTEND_SRC}/package-lock.json ${DESKTOP_FRONTEND_SRC}/../icons/quellan-desktop.svg
  COMMENT "Building the web frontend")
add_custom_target(desktop_frontend DEPENDS ${DESKTOP_FRONTEND_STAMP})

add_test(NAME desktop.frontend.unit
  COMMAND ${NODE_EXECUTABLE} node_modules/vitest/vitest.mjs run --reporter=dot
  WORKING_DIRECTORY ${DESKTOP_FRONTEND_SRC})
add_test(NAME desktop.frontend.types
  COMMAND ${NODE_EXECUTABLE} node_modules/typescript/bin/tsc -p tsconfig.json
  WORKING_DIRECTORY ${DESKTOP_FRONTEND_SRC})
set_tests_properties(desktop.frontend.unit desktop.frontend.types PROPERTIES ENVIRONMENT "${VRELL_TEST_ENV}" TIMEOUT 300)

file(GLOB frontend_browser_tests CONFIGURE_DEPENDS ${DESKTOP_FRONTEND_SRC}/tests/browser/*.test.mjs)
foreach(browser_test ${frontend_browser_tests})
  get_filename_component(name ${browser_test} NAME)
  string(REPLACE ".test.mjs" "" name ${name})
  if(name STREQUAL "look")
    continue()
  endif()
  add_test(NAME desktop.frontend.browser.${name} COMMAND ${NODE_EXECUTABLE} --test ${browser_test})
  set_tests_properties(desktop.frontend.browser.${name} PROPERTIES
    ENVIRONMENT "${VRELL_TEST_ENV};QUELLAN_FRONTEND_DIST=${DESKTOP_FRONTEND_DIST}" TIMEOUT 600)
endforeach()
# The look of the main screens, each checked by axe: one test per window size and theme, so that
# the four run side by side. They are the longest tests: a high cost starts them first, so that
# the rest of the suite runs beside them rather than after.
foreach(look wide-light wide-dark phone-light phone-dark)
  add_test(NAME desktop.frontend.browser.look.${look}
    COMMAND ${NODE_EXECUTABLE} --test ${DESKTOP_FRONTEND_SRC}/tests/browser/look.test.mjs)
  set_tests_properties(desktop.frontend.browser.look.${look} PROPERTIES TIMEOUT 1500 COST 1000
    ENVIRONMENT "${VRELL_TEST_ENV};QUELLAN_FRONTEND_DIST=${DESKTOP_FRONTEND_DIST};LOOK_ONLY=^${look}$")
endforeach()
# The fake microphone plays in real time: the talk-mode road needs the machine to itself.
if(TEST desktop.frontend.browser.voice)
  set_tests_properties(desktop.frontend.browser.voice PROPERTIES RUN_SERIAL TRUE)
endif()
