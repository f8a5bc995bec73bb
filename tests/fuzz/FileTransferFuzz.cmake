pl_add_fuzz(FileTransferFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/FileTransferFuzz.cpp
  LIBS pl_stream
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/FileTransfer)
