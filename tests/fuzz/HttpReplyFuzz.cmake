pl_add_fuzz(HttpReplyFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/HttpReplyFuzz.cpp
  LIBS pl_lxc
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/HttpReply)
