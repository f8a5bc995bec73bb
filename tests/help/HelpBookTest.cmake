# The book is shared between threads behind its mutex: also run under TSan.
pl_add_gtest(help_HelpBookTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpBookTest.cpp LIBS pl_help LABELS unit tsan)
