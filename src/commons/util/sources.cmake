# SPDX-License-Identifier: Apache-2.0
# Sources of commons/util
target_sources(commons PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sys_error.cpp ${CMAKE_CURRENT_LIST_DIR}/file.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/escape.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp)
