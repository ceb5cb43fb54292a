# Tests of the Python helper scripts (python/*.py), included by the root CMakeLists.txt.
# They run under the interpreter the core uses (python/.venv/bin/python, made by
# scripts/bootstrap from /usr/bin/python3); before the venv exists, under /usr/bin/python3.
# Every test runs the scripts as child processes with HOME set to a temporary folder.
if(EXISTS ${PROJECT_SOURCE_DIR}/python/.venv/bin/python)
  set(TRACKLUME_SCRIPTS_PYTHON ${PROJECT_SOURCE_DIR}/python/.venv/bin/python)
elseif(EXISTS /usr/bin/python3)
  set(TRACKLUME_SCRIPTS_PYTHON /usr/bin/python3)
else()
  find_program(TRACKLUME_SCRIPTS_PYTHON NAMES python3 REQUIRED)
endif()

add_test(NAME python_scripts
         COMMAND ${TRACKLUME_SCRIPTS_PYTHON} -m unittest discover
                 -s ${PROJECT_SOURCE_DIR}/python/tests -t ${PROJECT_SOURCE_DIR}/python
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(python_scripts PROPERTIES
                     LABELS "python"
                     TIMEOUT 600
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;TRACKLUME_KEY_STORE=memory;TRACKLUME_HEADLESS=$<TARGET_FILE:tracklume-headless>")
