# Start-up and asset-serving benchmarks of the window (never run as tests). Included from
# src/shell/gtk/CMakeLists.txt.
add_executable(bench_startup_bare ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
target_link_libraries(bench_startup_bare PRIVATE PkgConfig::WEBKITGTK)
target_include_directories(bench_startup_bare SYSTEM PRIVATE ${WEBKITGTK_INCLUDE_DIRS})
add_executable(bench_asset_serving ${CMAKE_CURRENT_LIST_DIR}/asset_serving.cpp)
target_link_libraries(bench_asset_serving PRIVATE tracklume_embedded_assets)
