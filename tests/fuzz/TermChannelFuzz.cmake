pl_add_fuzz(TermChannelFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/TermChannelFuzz.cpp
  LIBS pl_help
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/termrecords)
