# The bundle's Info.plist, filled in from config/macos/Info.plist.in. Used by the build and, in
# script mode, by the test that reads the filled-in file back as a property list.
set(VESSIK_INFO_PLIST_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../config/macos/Info.plist.in)
include(${CMAKE_CURRENT_LIST_DIR}/MacMinimum.cmake)

# vessik_info_plist(<output> <executable name>); needs PROJECT_VERSION, VESSIK_APP_ID and
# VESSIK_COPYRIGHT.
function(vessik_info_plist output executable)
    # The values are XML text: a maker's name such as "A & B" must not break the file.
    foreach(_pair "VESSIK_PRODUCT_NAME=Vessik" "VESSIK_EXECUTABLE=${executable}"
                  "VESSIK_APP_ID=${VESSIK_APP_ID}" "PROJECT_VERSION=${PROJECT_VERSION}"
                  "VESSIK_COPYRIGHT=${VESSIK_COPYRIGHT}"
                  "VESSIK_MACOS_MINIMUM=${VESSIK_MACOS_MINIMUM}")
        string(FIND "${_pair}" "=" _at)
        string(SUBSTRING "${_pair}" 0 ${_at} _name)
        math(EXPR _at "${_at} + 1")
        string(SUBSTRING "${_pair}" ${_at} -1 _value)
        string(REPLACE "&" "&amp;" _value "${_value}")
        string(REPLACE "<" "&lt;" _value "${_value}")
        string(REPLACE ">" "&gt;" _value "${_value}")
        set(${_name} "${_value}")
    endforeach()
    configure_file(${VESSIK_INFO_PLIST_TEMPLATE} ${output} @ONLY)
endfunction()

# Script mode: cmake -DOUTPUT=... -DPROJECT_VERSION=... -DVESSIK_APP_ID=... -DVESSIK_COPYRIGHT=...
#   -DEXECUTABLE=... -P InfoPlist.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    vessik_info_plist(${OUTPUT} ${EXECUTABLE})
endif()
