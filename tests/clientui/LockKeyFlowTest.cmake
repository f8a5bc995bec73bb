# The entry lock's key requests on the headless shell through the real FIDO2
# binding over the software FIDO2 library, and (a program of its own, as the
# binding is fixed per process) over a library too old to be used.
foreach(variant IN ITEMS KeyFlow KeyOldLibrary)
  pl_add_gtest(clientui_Lock${variant}Test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LockKeyFlowTest.cpp
    LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake OpenSSL::Crypto
    ENV PELLORA_LANG=en LABELS unit tsan)
endforeach()
if(NOT TARGET clientui_LockKeyFlowTest)
  return()
endif()
target_compile_definitions(clientui_LockKeyFlowTest PRIVATE PL_TEST_LIBFIDO2="$<TARGET_FILE:softfido2>")
add_dependencies(clientui_LockKeyFlowTest softfido2)
target_compile_definitions(clientui_LockKeyOldLibraryTest PRIVATE
  PL_TEST_LIBFIDO2="$<TARGET_FILE:softfido2_old>" PL_TEST_OLD_LIBRARY=1)
add_dependencies(clientui_LockKeyOldLibraryTest softfido2_old)
