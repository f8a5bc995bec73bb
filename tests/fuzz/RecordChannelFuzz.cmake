pl_add_fuzz(RecordChannelFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/RecordChannelFuzz.cpp
  LIBS pl_cloud
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/records)
