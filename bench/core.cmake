# core_bench: the per-message costs on the agent's hot paths, each beside its lower bound.
add_executable(core_bench ${CMAKE_CURRENT_SOURCE_DIR}/core_bench.cc)
target_link_libraries(core_bench PRIVATE proto agent_core OpenSSL::Crypto benchmark::benchmark)
tova_warnings(core_bench)
