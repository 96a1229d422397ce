# Captures the facts that build_info reports. The time comes from string(TIMESTAMP), which
# honours SOURCE_DATE_EPOCH, so a build can be reproduced byte for byte.
string(TIMESTAMP VESSIK_BUILD_TIME "%Y-%m-%d %H:%M:%S UTC" UTC)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE VESSIK_TARGET_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version
                OUTPUT_VARIABLE _compiler_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" VESSIK_COMPILER_LINE "${_compiler_version}")
cmake_host_system_information(RESULT _host_os QUERY OS_NAME)
string(TOLOWER "${CMAKE_HOST_SYSTEM_PROCESSOR}-${_host_os}" VESSIK_HOST_TRIPLE)
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
    set(VESSIK_HOST_TRIPLE "${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu")
elseif(CMAKE_HOST_SYSTEM_NAME STREQUAL "Darwin")
    set(VESSIK_HOST_TRIPLE "${CMAKE_HOST_SYSTEM_PROCESSOR}-apple-darwin")
endif()
string(TOLOWER "${CMAKE_BUILD_TYPE}" VESSIK_PROFILE)
# The application identifier: the maker's domain reversed, then "vessik", all lower case.
string(REPLACE "." ";" _domain_parts "${VESSIK_DOMAIN}")
list(REVERSE _domain_parts)
list(APPEND _domain_parts vessik)
list(JOIN _domain_parts "." VESSIK_APP_ID)
string(TOLOWER "${VESSIK_APP_ID}" VESSIK_APP_ID)

set(_generated ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in ${_generated}/build_info.cpp @ONLY)
add_library(vessik_build_info STATIC ${_generated}/build_info.cpp)
target_include_directories(vessik_build_info PUBLIC ${CMAKE_SOURCE_DIR}/src)
