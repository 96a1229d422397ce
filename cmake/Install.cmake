# Installation and the Debian package. The app and, on Linux, the privileged helper go to
# libexec/vessik, side by side (each front end finds the helper from its own place); the `vessik`
# on PATH is a launcher that starts the app as the user. Only a job runs as root: the front end
# starts the helper through pkexec, and the polkit policy names the helper by its path.
include(GNUInstallDirs)
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(_generated ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS vessik-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(APPLE)
    # macOS: the Vessik.app bundle, dragged to Applications from a disk image
    # (`cpack -G DragNDrop`), with wimlib-imagex inside and signed ad hoc.
    if(TARGET vessik)
        install(TARGETS vessik BUNDLE DESTINATION .)
        include(${CMAKE_CURRENT_LIST_DIR}/MacBundle.cmake)
    endif()
    set(CPACK_PACKAGE_NAME Vessik)
    set(CPACK_PACKAGE_VENDOR "${VESSIK_COPYRIGHT}")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Make bootable USB disks from disk images and Windows ISOs")
    set(CPACK_GENERATOR DragNDrop)
    set(CPACK_DMG_VOLUME_NAME Vessik)
    set(CPACK_DMG_FORMAT UDZO)
    include(CPack)
    return()
endif()

# The launcher and the policy name installed files by absolute path, which is known only when
# installing (cpack installs under /usr whatever the configured prefix).
set(_libexec_code "set(VESSIK_LIBEXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/vessik\")")

if(TARGET vessik-helper)
    install(TARGETS vessik-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vessik)
    install(CODE "
        ${_libexec_code}
        configure_file(\"${_packaging}/app.vessik.vessik.policy.in\"
                       \"${_generated}/app.vessik.vessik.policy\" @ONLY)
        file(INSTALL \"${_generated}/app.vessik.vessik.policy\"
             DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions\")")
endif()

if(TARGET vessik)
    install(TARGETS vessik RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vessik)
    install(CODE "
        ${_libexec_code}
        configure_file(\"${_packaging}/vessik-launcher\" \"${_generated}/vessik\" @ONLY)
        file(INSTALL \"${_generated}/vessik\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)")
    install(FILES ${_packaging}/vessik.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    set(_icons ${CMAKE_SOURCE_DIR}/config/icons)
    foreach(_size 32 128)
        if(EXISTS ${_icons}/${_size}x${_size}.png)
            install(FILES ${_icons}/${_size}x${_size}.png
                    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
                    RENAME vessik.png)
        endif()
    endforeach()
    if(EXISTS ${_icons}/128x128@2x.png)
        install(FILES ${_icons}/128x128@2x.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME vessik.png)
    endif()
    if(EXISTS ${_icons}/icon.svg)
        install(FILES ${_icons}/icon.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME vessik.svg)
    endif()
endif()

set(CPACK_PACKAGE_NAME vessik)
set(CPACK_PACKAGE_VENDOR "${VESSIK_COPYRIGHT}")
set(CPACK_PACKAGE_CONTACT "${VESSIK_COMPANY} <support@${VESSIK_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Make bootable USB disks from disk images and Windows ISOs")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VESSIK_WEBSITE}")
# Libraries as the linker sees them, plus the tools the helper runs and the pkexec that starts it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "util-linux, mount, fdisk, dosfstools, pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wimtools")
include(CPack)
