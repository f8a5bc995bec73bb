# The tunnel against direct TCP and a plain two-hop relay, over loopback;
# needs the test relay hub.
pl_add_bench(TunnelBench ${CMAKE_CURRENT_LIST_DIR}/TunnelBench.cpp pl_cloud pl_relayhub)
