pl_add_bench(PacketCipherBench ${CMAKE_CURRENT_LIST_DIR}/PacketCipherBench.cpp pl_stream OpenSSL::Crypto)
