# The entry-lock requests on the headless shell with the real lock on a
# temporary data directory; the lock workers run beside the main queue, so
# also under TSan.
pl_add_gtest(clientui_LockRequestsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/LockRequestsTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake LABELS unit tsan)
