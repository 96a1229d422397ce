# Build step of cmake/BuildInfo.cmake: stamps the moment of the build into the build facts
# written at configure time. string(TIMESTAMP) honours SOURCE_DATE_EPOCH, so a build can be
# reproduced byte for byte.
#   cmake -DTEMPLATE=... -DOUTPUT=... -P StampBuildTime.cmake
string(TIMESTAMP _time "%Y-%m-%d %H:%M:%S UTC" UTC)
file(READ ${TEMPLATE} _text)
string(REPLACE "@VESSIK_BUILD_TIME@" "${_time}" _text "${_text}")
file(WRITE ${OUTPUT} "${_text}")
