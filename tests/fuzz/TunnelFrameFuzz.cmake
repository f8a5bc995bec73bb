pl_add_fuzz(TunnelFrameFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/TunnelFrameFuzz.cpp
  LIBS pl_cloud
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/frames)
