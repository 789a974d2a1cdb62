# Benchmarks of the BGRX to NV12 converter (src/frames); included from this folder's
# CMakeLists.txt.
add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp)
target_link_libraries(convert_bench PRIVATE talvenor_frames benchmark::benchmark_main)
