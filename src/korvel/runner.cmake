# SPDX-License-Identifier: Apache-2.0
# Sources of the command runner
target_sources(korvel_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/command_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_spawn.cpp)
