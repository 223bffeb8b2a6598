# What building on Windows adds (MSVC or mingw-w64), included by the top-level CMakeLists.txt.

# Windows 10 and later; no min and max macros from the Windows headers; glog's short severity
# names would clash with their ERROR macro, which asio brings in.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX GLOG_NO_ABBREVIATED_SEVERITIES)
target_link_libraries(zel_asio INTERFACE ws2_32 mswsock)

if(NOT MSVC)
  enable_language(RC)
endif()

# The DLLs a program of ours loads from its own folder, where Windows looks first:
# - libserialport's, when it is a DLL (the cross-built dependencies: it is LGPL, so users can
#   replace it);
# - with mingw-w64, the C++ runtime's. GCC bug 110572: with -std=c++23, mingw's g++ 12 emits
#   std::type_info::operator== inline while the static libstdc++ also defines it, so a static
#   link works only where inlining happens to hide the duplicate. The runtime is linked as DLLs
#   instead, and no linker flag hides real duplicates.
set(zel_program_dlls "")
find_file(ZEL_SERIALPORT_DLL NAMES libserialport-0.dll libserialport.dll
          HINTS ${SERIALPORT_PREFIX}/bin NO_CACHE)
if(ZEL_SERIALPORT_DLL)
  list(APPEND zel_program_dlls ${ZEL_SERIALPORT_DLL})
endif()
if(MINGW)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${dll_path}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    list(APPEND zel_program_dlls ${dll_path})
  endforeach()
endif()

# The manifest and the resource files, with the project's version (the one place it is written).
set(zel_manifest ${PROJECT_BINARY_DIR}/generated/zelflash.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/zelflash.manifest.in ${zel_manifest} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/zelflash.rc.in
               ${PROJECT_BINARY_DIR}/generated/zelflash.rc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/zelflash_version.rc.in
               ${PROJECT_BINARY_DIR}/generated/zelflash_version.rc @ONLY)

# Makes `target` a Windows program of ours: its manifest (UTF-8 as the process's code page, long
# paths) and the DLLs it needs copied beside it.
function(zel_windows_program target)
  if(MSVC)
    # The linker merges a .manifest source into the manifest it makes anyway.
    target_sources(${target} PRIVATE ${zel_manifest})
  else()
    target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated/zelflash.rc)
  endif()
  if(zel_program_dlls)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${zel_program_dlls}
                               $<TARGET_FILE_DIR:${target}>)
  endif()
endfunction()

# zelflash.exe's version resource, with the project's version.
function(zel_version_resource target)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated/zelflash_version.rc)
endfunction()
