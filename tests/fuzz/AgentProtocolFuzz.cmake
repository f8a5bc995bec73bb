pl_add_fuzz(AgentProtocolFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/AgentProtocolFuzz.cpp
  LIBS pl_stream
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/AgentProtocol)
