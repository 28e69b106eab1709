# SPDX-License-Identifier: Apache-2.0
# Sources of commons/onetimetoken
target_sources(commons PRIVATE ${CMAKE_CURRENT_LIST_DIR}/token_store.cpp ${CMAKE_CURRENT_LIST_DIR}/token_file.cpp)
target_sources(commons PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/json/auth_check.cpp)
