# Our own code compiles with every warning as an error. Third-party headers
# come in through system include paths and do not trip this.
function(morvanta_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A static library of one subsystem. Usage:
#   morvanta_library(mr_core SOURCES a.cpp b.cpp DEPS OpenSSL::Crypto)
# Libraries that belong in the morvanta-remote executable say APP.
function(morvanta_library name)
  cmake_parse_arguments(ARG "APP" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  morvanta_warnings(${name})
  if(ARG_APP)
    set_property(GLOBAL APPEND PROPERTY MORVANTA_APP_LIBS ${name})
  endif()
endfunction()
