# The window smoke test: the real tracklume binary and web view under Xvfb, driven by
# WebKitWebDriver. Included from src/shell/gtk/CMakeLists.txt (only when the window is
# built). Saves build/<preset>/window-smoke.png (the web view) and window-smoke-window.png
# (the whole window with its buttons).
find_program(TRACKLUME_XVFB Xvfb)
find_program(TRACKLUME_WEBDRIVER WebKitWebDriver)
if(TRACKLUME_XVFB AND TRACKLUME_WEBDRIVER)
  add_test(NAME window_smoke
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/window_smoke.py
      --binary $<TARGET_FILE:tracklume>
      --screenshot ${CMAKE_BINARY_DIR}/window-smoke.png
      --icon ${PROJECT_SOURCE_DIR}/icons/32x32.png)
  set_tests_properties(window_smoke PROPERTIES LABELS "e2e;window" TIMEOUT 480 RUN_SERIAL TRUE
    ENVIRONMENT "TRACKLUME_KEY_STORE=memory")
else()
  message(WARNING "tracklume: Xvfb or WebKitWebDriver not found; the window smoke test is not registered")
endif()

# The page's dialogs and quitting during a job, with xdotool for the keyboard and mouse.
# Saves build/<preset>/window-confirm.png (the screen with a confirm dialog open).
find_program(TRACKLUME_XDOTOOL xdotool)
if(TRACKLUME_XVFB AND TRACKLUME_WEBDRIVER AND TRACKLUME_XDOTOOL)
  add_test(NAME window_quit
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/window_quit.py
      --binary $<TARGET_FILE:tracklume>
      --fixtures ${PROJECT_SOURCE_DIR}/tests/fixtures
      --screenshot ${CMAKE_BINARY_DIR}/window-confirm.png)
  set_tests_properties(window_quit PROPERTIES LABELS "e2e;window" TIMEOUT 240 RUN_SERIAL TRUE
    ENVIRONMENT "TRACKLUME_KEY_STORE=memory")
else()
  message(WARNING "tracklume: Xvfb, WebKitWebDriver or xdotool not found; the window quit test is not registered")
endif()
