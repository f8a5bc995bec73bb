pl_add_fuzz(HandshakeFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/HandshakeFuzz.cpp
  LIBS pl_cloud
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/clienthello)
