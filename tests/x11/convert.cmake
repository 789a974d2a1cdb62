# Tests of the BGRX to NV12 converter (src/platform/x11/convert); included from this folder's
# CMakeLists.txt.
add_executable(x11_convert_tests ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp)
# Highway directly too: the tests run the kernels on every instruction set the CPU has.
target_link_libraries(x11_convert_tests
  PRIVATE talvenor_x11_convert PkgConfig::TALVENOR_CONVERT_HWY GTest::gtest_main)
gtest_discover_tests(x11_convert_tests)
