# The erasure code's kernels against ISA-L in the same process; ISA-L is a
# benchmark and test dependency only.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pl_add_bench(FecBench ${CMAKE_CURRENT_LIST_DIR}/FecBench.cpp pl_stream PkgConfig::ISAL)
