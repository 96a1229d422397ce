# The compiled-in asset table: a host program of ours compresses the page's files with brotli
# and writes them, the bridge script's hash and the window icon's pixels into a C++ source.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VESSIK_ASSET_TOOL_DEPS REQUIRED IMPORTED_TARGET libbrotlienc gdk-pixbuf-2.0 glib-2.0)

add_executable(vessik_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(vessik_embed_assets PRIVATE PkgConfig::VESSIK_ASSET_TOOL_DEPS)
# The tool runs at build time only; sanitizer flags of the tree would only slow it down.
set_target_properties(vessik_embed_assets PROPERTIES EXCLUDE_FROM_ALL ON)

# vessik_embed_assets(OUTPUT <cpp> BRIDGE <js> ICON <png> ROOT <dir> FILES </path>[=<file>]...)
function(vessik_embed_assets)
    cmake_parse_arguments(ARG "" "OUTPUT;BRIDGE;ICON;ROOT" "FILES" ${ARGN})
    set(_inputs ${ARG_BRIDGE} ${ARG_ICON})
    foreach(_file ${ARG_FILES})
        # "/served/path=/built/file" for a file that does not live under ROOT.
        string(FIND "${_file}" "=" _equals)
        if(_equals EQUAL -1)
            list(APPEND _inputs ${ARG_ROOT}${_file})
        else()
            math(EXPR _after "${_equals} + 1")
            string(SUBSTRING "${_file}" ${_after} -1 _built)
            list(APPEND _inputs ${_built})
        endif()
    endforeach()
    # Every generator must find the output's folder there; only some make it on their own.
    get_filename_component(_output_dir ${ARG_OUTPUT} DIRECTORY)
    file(MAKE_DIRECTORY ${_output_dir})
    add_custom_command(
        OUTPUT ${ARG_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_output_dir}
        COMMAND vessik_embed_assets ${ARG_OUTPUT} ${ARG_BRIDGE} ${ARG_ICON} ${ARG_ROOT} ${ARG_FILES}
        DEPENDS vessik_embed_assets ${_inputs}
        COMMENT "Compressing the page into the asset table"
        VERBATIM)
endfunction()
