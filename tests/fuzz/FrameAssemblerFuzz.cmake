pl_add_fuzz(FrameAssemblerFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/FrameAssemblerFuzz.cpp
  LIBS pl_stream
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/FrameAssembler)
