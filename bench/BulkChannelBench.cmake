# Bulk (file) transfer through a real host and viewer session pair: over
# loopback at the bulk channel's 400 Mbit/s cap, and behind a 100 Mbit/s
# token-bucket bottleneck in a private network namespace, each against a
# plain UDP sender on the same path; video beside a bulk transfer through a
# 30 Mbit/s bottleneck against the video alone; and the reliable sender's
# indexed due walk against a plain walk. The smoke test runs each transfer
# for two seconds instead of ten.
pl_add_bench(BulkChannelBench ${CMAKE_CURRENT_LIST_DIR}/BulkChannelBench.cpp pl_stream pl_streamsession)
set_tests_properties(bench_BulkChannelBench PROPERTIES ENVIRONMENT "PELLORA_BULK_BENCH_SECONDS=2")
