# SPDX-License-Identifier: Apache-2.0
# Sources of commons/mount
target_sources(commons PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mount.cpp ${CMAKE_CURRENT_LIST_DIR}/stick.cpp)
