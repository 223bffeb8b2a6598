# The sources of platform_win32_tests, for the native build (CMakeLists.txt beside this file) and
# for the cross-compiled check (cross/CMakeLists.txt).
set(ZEL_WIN32_TEST_SOURCES
  main.cpp child.cpp helpers.cpp
  process_win32_test.cpp serial_handle_win32_test.cpp network_win32_test.cpp
  terminal_win32_test.cpp paths_win32_test.cpp udp_win32_test.cpp reserved_names_test.cpp
  utf8_paths_test.cpp error_text_win32_test.cpp console_window_test.cpp firewall_test.cpp
  firewall_win32_test.cpp interruption_test.cpp interrupt_win32_test.cpp)
