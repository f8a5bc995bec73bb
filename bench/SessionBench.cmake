# Video through a real host and viewer session pair over loopback, against
# the raw UDP ceiling of one sender thread measured in the same run. The
# smoke test runs each case for one second instead of ten.
pl_add_bench(SessionBench ${CMAKE_CURRENT_LIST_DIR}/SessionBench.cpp pl_stream pl_streamsession)
set_tests_properties(bench_SessionBench PROPERTIES ENVIRONMENT "PELLORA_SESSION_BENCH_SECONDS=1")
