# SPDX-License-Identifier: Apache-2.0
# Compiler policy for every target of the project: warnings and hardening in one place.
add_library(project_policy INTERFACE)
target_compile_options(project_policy INTERFACE
  -Wall -Wextra -Wformat=2 -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Werror=format-security -Werror=return-type
  -fstack-protector-strong -fstack-clash-protection -fcf-protection
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
target_link_options(project_policy INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

option(KORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KORVEL_SANITIZE)
  # Undefined behaviour aborts instead of printing and going on, so a test or fuzzer that hits
  # it fails rather than passes with a line in its output.
  target_compile_options(project_policy INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(project_policy INTERFACE -fsanitize=address,undefined)
endif()

option(KORVEL_FUZZ "Build the libFuzzer harnesses in fuzz/ (needs clang)" OFF)
if(KORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KORVEL_FUZZ needs clang (e.g. CC=clang-19 CXX=clang++-19)")
  endif()
  # Coverage feedback must come from the code under test, not from the harness alone; each
  # harness adds the fuzzer's main itself.
  target_compile_options(project_policy INTERFACE -fsanitize=fuzzer-no-link)
endif()
