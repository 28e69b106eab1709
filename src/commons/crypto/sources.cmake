# SPDX-License-Identifier: Apache-2.0
# Sources of commons/crypto
target_sources(commons PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/public_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_sign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/argon2id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/machine_id.cpp)
