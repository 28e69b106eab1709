# Sources of commons/config
target_sources(commons PRIVATE ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
