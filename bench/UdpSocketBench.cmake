pl_add_bench(UdpSocketBench ${CMAKE_CURRENT_LIST_DIR}/UdpSocketBench.cpp pl_stream)
