cmake_minimum_required(VERSION 3.25)
project(ovik_windows_tests LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# GoogleTest from Debian's sources, built with the cross compiler.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} googletest EXCLUDE_FROM_ALL)

set(src ${OVIK_SOURCE_DIR}/src)
add_executable(windows_test
  ${src}/support/text.cpp
  ${src}/support/os_error.cpp
  ${src}/platform/win32_text.cpp
  ${src}/platform/config_dir_win32.cpp
  ${src}/platform/executable_path_win32.cpp
  ${src}/platform/registry_startup_store.cpp
  ${src}/lib/state/autostart.cpp
  ${OVIK_SOURCE_DIR}/tests/windows/windows_test.cpp)
target_include_directories(windows_test PRIVATE ${src})
target_compile_definitions(windows_test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_compile_options(windows_test PRIVATE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror)
target_link_libraries(windows_test PRIVATE gtest gtest_main advapi32 shell32 ole32)
target_link_options(windows_test PRIVATE -static)
