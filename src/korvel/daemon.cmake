# SPDX-License-Identifier: Apache-2.0
# Sources of the event loop, device session and main()
target_sources(korvel_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/udev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pub_key_suppl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hand_off.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claims_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp)

add_executable(korvel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(korvel PRIVATE korvel_daemon project_policy)
