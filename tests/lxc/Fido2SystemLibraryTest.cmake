# The binding over Debian's libfido2.so.1, twice: PELLORA_LIBFIDO2 set but
# empty (ignored), and naming a file that is no library (the built-in
# candidates are tried next). Each program is its own process.
foreach(variant IN ITEMS Empty NotALibrary)
  pl_add_gtest(lxc_Fido2SystemLibrary${variant}Test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2SystemLibraryTest.cpp
    LIBS pl_lxc)
endforeach()
# Not built at all in the ThreadSanitizer build (no "tsan" label).
if(NOT TARGET lxc_Fido2SystemLibraryEmptyTest)
  return()
endif()
target_compile_definitions(lxc_Fido2SystemLibraryEmptyTest PRIVATE PL_TEST_LIBFIDO2="")
target_compile_definitions(lxc_Fido2SystemLibraryNotALibraryTest PRIVATE
  PL_TEST_LIBFIDO2="${CMAKE_CURRENT_LIST_DIR}/Fido2SystemLibraryTest.cpp")
