# A test program whose tests start real peer processes (the stand-in command,
# tamux_sc and the simulated instrument): it links the stand-in and the
# simulator's client libraries and needs those programs built.
function(tamux_peer_test name)
  add_executable(test_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_test.cpp)
  target_compile_definitions(test_${name} PRIVATE ${TAMUX_TEST_DEFS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE kandor_standin siminst_client tamux_sc_lib runtime support platform
    GTest::gtest GTest::gtest_main GTest::gmock)
  add_dependencies(test_${name} kandor-standin tamux_sc siminst)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
