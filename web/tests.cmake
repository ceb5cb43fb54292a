# The pages' own tests, run by CTest (`make test` builds web/dist before CMake runs).
#   web_vitest: stores, wrappers, helpers and pages in jsdom.
#   web_e2e:    the built pages in Debian's chromium against the real core (tracklume-headless).
find_program(TRACKLUME_NODE node)
find_program(TRACKLUME_NPM npm)

if(TRACKLUME_NPM)
  add_test(NAME web_vitest
           COMMAND ${TRACKLUME_NPM} run --silent test -- --run
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
  set_tests_properties(web_vitest PROPERTIES LABELS "web" ENVIRONMENT "NO_COLOR=1;CI=1" TIMEOUT 300)
endif()

if(TRACKLUME_NODE AND TARGET tracklume-headless)
  add_test(NAME web_e2e
           COMMAND ${TRACKLUME_NODE} ${PROJECT_SOURCE_DIR}/web/e2e/run.mjs --host $<TARGET_FILE:tracklume-headless>
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
  set_tests_properties(web_e2e PROPERTIES LABELS "web;e2e" ENVIRONMENT "NO_COLOR=1;TRACKLUME_KEY_STORE=memory" TIMEOUT 600)
endif()
