# The shell contract suite over the headless fake.
pl_add_gtest(webui_ShellContractFakeTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellContract.cpp ${CMAKE_CURRENT_LIST_DIR}/FakeDriver.cpp
  LIBS pl_webui_fake
  LABELS unit tsan)
