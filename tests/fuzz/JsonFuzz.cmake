pl_add_fuzz(fuzz_json
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/JsonFuzz.cpp
  LIBS pl_foundation
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/json)
