# SPDX-License-Identifier: Apache-2.0
# Sources of commons/config
target_sources(commons PRIVATE ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
