# Needs the GTK shell and a private X server.
pl_add_bench(WebuiStartBench ${CMAKE_CURRENT_LIST_DIR}/WebuiStartBench.cpp pl_webui_gtk pl_test_desktop)
target_sources(bench_WebuiStartBench PRIVATE ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp)
