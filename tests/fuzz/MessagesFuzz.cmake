pl_add_fuzz(MessagesFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/MessagesFuzz.cpp
  LIBS pl_stream
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/Messages)
