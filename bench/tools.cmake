# Tools for measuring a capture from outside: a test picture for an X display, a reader of the
# NV12 stream that finds the picture's frame counter again, and a reference writer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TALVENOR_BENCH_XCB REQUIRED IMPORTED_TARGET xcb)

add_executable(talvenor-moving-picture ${CMAKE_CURRENT_LIST_DIR}/moving_picture.cpp)
target_link_libraries(talvenor-moving-picture PRIVATE PkgConfig::TALVENOR_BENCH_XCB)

add_executable(talvenor-frame-reader ${CMAKE_CURRENT_LIST_DIR}/frame_reader.cpp)

# A bare paced writer of ready-made frames: the jitter floor of the pipe, reader and machine.
add_executable(talvenor-paced-reference ${CMAKE_CURRENT_LIST_DIR}/paced_reference.cpp)
target_link_libraries(talvenor-paced-reference PRIVATE talvenor_output)

# The frame counter read back through a real scaler and NV12 conversion.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  pkg_check_modules(TALVENOR_BENCH_SWSCALE IMPORTED_TARGET libswscale libavutil)
endif()
if(BUILD_TESTING AND TALVENOR_BENCH_SWSCALE_FOUND)
  include(GoogleTest)
  add_executable(frame_marker_tests ${CMAKE_CURRENT_LIST_DIR}/frame_marker_test.cpp)
  target_link_libraries(frame_marker_tests
    PRIVATE GTest::gtest_main PkgConfig::TALVENOR_BENCH_SWSCALE)
  gtest_discover_tests(frame_marker_tests DISCOVERY_TIMEOUT 30)
endif()

# Round trips of another X client, for what a capture costs the rest of the desktop.
add_executable(talvenor-round-trips ${CMAKE_CURRENT_LIST_DIR}/round_trips.cpp)
target_link_libraries(talvenor-round-trips PRIVATE PkgConfig::TALVENOR_BENCH_XCB)

# The same picture for a Wayland compositor, where the Wayland pieces are built.
if(TARGET talvenor_wayland_protocols)
  pkg_get_variable(TALVENOR_BENCH_WAYLAND_PROTOCOLS wayland-protocols pkgdatadir)
  add_executable(talvenor-wayland-picture ${CMAKE_CURRENT_LIST_DIR}/wayland_picture.cpp)
  talvenor_wayland_protocol(talvenor-wayland-picture
    ${TALVENOR_BENCH_WAYLAND_PROTOCOLS}/stable/xdg-shell/xdg-shell.xml)
  target_link_libraries(talvenor-wayland-picture PRIVATE talvenor_wayland_protocols)
endif()

# For headless GNOME: the portal's grant without its dialog, and GStreamer's pipewiresrc on a
# screen cast of the portal, where the portal backend is built.
if(TARGET talvenor_backend_portal)
  if(NOT TARGET talvenor_portal_grant)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/wayland/grant
      ${CMAKE_CURRENT_BINARY_DIR}/portal_grant)
  endif()
  add_executable(talvenor-portal-grant ${CMAKE_CURRENT_LIST_DIR}/portal_grant.cpp)
  target_link_libraries(talvenor-portal-grant
    PRIVATE talvenor_portal_grant talvenor_backend_portal talvenor_wayland_outputs)
  add_executable(talvenor-portal-gst ${CMAKE_CURRENT_LIST_DIR}/portal_gst.cpp)
  target_link_libraries(talvenor-portal-gst PRIVATE talvenor_backend_portal)
endif()
