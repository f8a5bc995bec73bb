# Needs the JSON value only.
pl_add_bench(JsonParseBench ${CMAKE_CURRENT_LIST_DIR}/JsonParseBench.cpp pl_foundation)
