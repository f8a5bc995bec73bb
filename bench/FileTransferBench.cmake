# A file over a real session pair against the bulk channel's own rate in
# the same run. The smoke test sends 256 KiB instead of 256 MiB.
pl_add_bench(FileTransferBench ${CMAKE_CURRENT_LIST_DIR}/FileTransferBench.cpp pl_stream pl_streamsession)
set_tests_properties(bench_FileTransferBench PROPERTIES ENVIRONMENT "PELLORA_TRANSFER_BENCH_MIB=0.25")
