# Sources of commons/mount
target_sources(commons PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mount.cpp)
