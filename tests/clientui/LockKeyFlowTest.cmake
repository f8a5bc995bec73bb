# The entry lock's key requests on the headless shell through the real FIDO2
# binding over the software FIDO2 library, and (a program of its own, as the
# binding is fixed per process) over a library too old to be used.
foreach(variant IN ITEMS KeyFlow:softfido2 KeyOldLibrary:softfido2_old)
  string(REPLACE ":" ";" variant ${variant})
  list(GET variant 0 program)
  list(GET variant 1 library)
  pl_add_gtest(clientui_Lock${program}Test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LockKeyFlowTest.cpp
    LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake OpenSSL::Crypto
    ENV PELLORA_LANG=en LABELS unit tsan
    SOFTFIDO2 ${library})
endforeach()
target_compile_definitions(clientui_LockKeyOldLibraryTest PRIVATE PL_TEST_OLD_LIBRARY=1)
