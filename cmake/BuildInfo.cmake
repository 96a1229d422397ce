# Captures the facts that build_info reports. All but the time are known when the build is
# configured and go into a template (rewritten only when they change); the time is stamped in by
# a build step (cmake/StampBuildTime.cmake) that runs only when the template, a source file or
# the page changes. So a build with nothing changed relinks nothing, however often it is
# configured again, and the time is that of the last build that changed something.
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
set(VESSIK_BUILD_TIME "@VESSIK_BUILD_TIME@")  # left for the build step
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in ${_generated}/build_info.cpp.template
               @ONLY)
file(GLOB_RECURSE _build_time_inputs CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.mm
     ${CMAKE_SOURCE_DIR}/src/*.js ${CMAKE_SOURCE_DIR}/ui/* ${CMAKE_SOURCE_DIR}/config/*)
add_custom_command(
    OUTPUT ${_generated}/build_info.cpp
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${_generated}/build_info.cpp.template
            -DOUTPUT=${_generated}/build_info.cpp -P ${CMAKE_CURRENT_LIST_DIR}/StampBuildTime.cmake
    DEPENDS ${_generated}/build_info.cpp.template ${_build_time_inputs}
            ${CMAKE_CURRENT_LIST_DIR}/StampBuildTime.cmake
    COMMENT "Stamping the build time into the build facts"
    VERBATIM)
add_library(vessik_build_info STATIC ${_generated}/build_info.cpp)
target_include_directories(vessik_build_info PUBLIC ${CMAKE_SOURCE_DIR}/src)
