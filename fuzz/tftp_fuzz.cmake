# The libFuzzer target of the file server's packet code; needs clang. Included from
# src/fileserver/CMakeLists.txt when ZEL_FUZZ_TFTP is on. fuzz/fuzz.sh builds and runs the same
# target without CMake, with the other fuzz targets.
add_executable(tftp_fuzz ${CMAKE_CURRENT_LIST_DIR}/tftp_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/fileserver/packet.cpp)
target_include_directories(tftp_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tftp_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(tftp_fuzz PRIVATE -fsanitize=fuzzer)
