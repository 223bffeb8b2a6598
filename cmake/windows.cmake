# What building on Windows adds (MSVC or mingw-w64), included by the top-level CMakeLists.txt.

# Windows 10 and later; no min and max macros from the Windows headers; glog's short severity
# names would clash with their ERROR macro, which asio brings in.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX GLOG_NO_ABBREVIATED_SEVERITIES)
target_link_libraries(zel_asio INTERFACE ws2_32 mswsock)

# Gives the program `target` its manifest: UTF-8 as the process's code page, long paths.
function(zel_windows_program target)
  if(MSVC)
    # The linker merges a .manifest source into the manifest it makes anyway.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/packaging/windows/zelflash.manifest)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/packaging/windows/zelflash.rc)
  endif()
endfunction()
