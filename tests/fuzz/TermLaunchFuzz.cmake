pl_add_fuzz(TermLaunchFuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/TermLaunchFuzz.cpp
  LIBS pl_help
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/termlaunch)
