# The tests that read the RSA fixture files get their folder as an absolute
# path: one made from __FILE__ is relative to the build folder when the
# compiler runs through ccache with a base_dir, and the tests run elsewhere.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/PublicKeyTest.cpp ${CMAKE_CURRENT_LIST_DIR}/WebAuthnTest.cpp
  PROPERTIES COMPILE_DEFINITIONS PL_TEST_RSA_DIR="${CMAKE_CURRENT_LIST_DIR}/data/rsa")
