pl_add_fuzz(fuzz_authdata
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/AuthDataFuzz.cpp
  LIBS pl_foundation
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/authdata)
