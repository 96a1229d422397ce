# The bundle's Info.plist, filled in from config/macos/Info.plist.in. Used by the build and, in
# script mode, by the test that reads the filled-in file back as a property list.
set(VESSIK_INFO_PLIST_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../config/macos/Info.plist.in)

# vessik_info_plist(<output> <executable name>); needs PROJECT_VERSION, VESSIK_APP_ID and
# VESSIK_COPYRIGHT.
function(vessik_info_plist output executable)
    set(VESSIK_PRODUCT_NAME "Vessik")
    set(VESSIK_EXECUTABLE ${executable})
    configure_file(${VESSIK_INFO_PLIST_TEMPLATE} ${output} @ONLY)
endfunction()

# Script mode: cmake -DOUTPUT=... -DPROJECT_VERSION=... -DVESSIK_APP_ID=... -DVESSIK_COPYRIGHT=...
#   -DEXECUTABLE=... -P InfoPlist.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    vessik_info_plist(${OUTPUT} ${EXECUTABLE})
endif()
