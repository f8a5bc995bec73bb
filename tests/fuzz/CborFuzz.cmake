pl_add_fuzz(fuzz_cbor
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/CborFuzz.cpp
  LIBS pl_foundation
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/cbor)
