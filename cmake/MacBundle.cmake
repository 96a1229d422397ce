# The Mac app as a bundle any Mac from the oldest supported macOS on can open: no library from
# Homebrew's folders is needed at run time (zstd, xxhash, brotli and xz are linked statically,
# see CMakeLists.txt), wimlib-imagex is copied into the bundle with the libraries it needs and
# their install names rewritten (BundleUtilities), and the whole is signed ad hoc, as Apple
# silicon runs no unsigned code. All of it happens at install time, which `cpack -G DragNDrop`
# runs. Included by Install.cmake on Apple only.
set(VESSIK_BUNDLE_HELPERS "Vessik.app/Contents/Helpers")

# Homebrew installs wimlib-imagex as a link into its Cellar; the file itself is what is copied.
find_program(VESSIK_WIMLIB_IMAGEX wimlib-imagex PATHS /opt/homebrew/bin /usr/local/bin)
if(VESSIK_WIMLIB_IMAGEX)
    file(REAL_PATH "${VESSIK_WIMLIB_IMAGEX}" _wimlib_imagex)
    install(PROGRAMS "${_wimlib_imagex}" DESTINATION "${VESSIK_BUNDLE_HELPERS}"
            RENAME wimlib-imagex)
else()
    message(WARNING "wimlib-imagex not found (brew install wimlib): the bundle will lack it, "
                    "and mode windows cannot split a large install image")
endif()

install(CODE "
    set(_app \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/Vessik.app\")
    set(_helper \"\${_app}/Contents/Helpers/wimlib-imagex\")
    set(_extra)
    if(EXISTS \"\${_helper}\")
        set(_extra \"\${_helper}\")
    endif()
    include(BundleUtilities)
    # Copies every library the app and the helper need from outside the system into the
    # bundle and points their install names there.
    fixup_bundle(\"\${_app}\" \"\${_extra}\" \"/opt/homebrew/lib;/usr/local/lib\")
    execute_process(COMMAND codesign --force --deep -s - \"\${_app}\" RESULT_VARIABLE _signed)
    if(NOT _signed EQUAL 0)
        message(FATAL_ERROR \"codesign could not sign \${_app}\")
    endif()
")
