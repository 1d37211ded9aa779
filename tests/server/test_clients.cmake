# The TLS WebSocket clients of the server tests and benches: heavy to compile,
# so one library built once, whichever of the two folders asks first.
if(NOT TARGET mr_server_test_clients)
  find_package(Boost REQUIRED)
  add_library(mr_server_test_clients STATIC ${CMAKE_CURRENT_LIST_DIR}/test_clients.cpp)
  target_include_directories(mr_server_test_clients PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(mr_server_test_clients PUBLIC mr_server Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  morvanta_warnings(mr_server_test_clients)
endif()
