# Installation and the Debian package. The app and, on Linux, the privileged helper go to
# libexec/vessik, side by side (each front end finds the helper from its own place); the `vessik`
# on PATH is a launcher that starts the app as the user. Only a job runs as root: the front end
# starts the helper through pkexec, and the polkit policy names the helper by its path.
# The desktop entry, the AppStream metadata, the icons and the polkit actions share one
# application ID. The manual pages and shell completions are printed by the built vessik-cli
# from its own command line, so they describe the program that is installed.
include(GNUInstallDirs)
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(_generated ${CMAKE_BINARY_DIR}/packaging)
set(VESSIK_APP_ID app.vessik.Vessik)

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

# The manual pages and completions, made at build time by the program they describe; in the
# C locale, so that they are English wherever the package is built.
set(_documents
    man vessik-cli.1
    man-vessik vessik.1
    bash vessik-cli.bash
    zsh _vessik-cli
    fish vessik-cli.fish)
set(_document_files)
while(_documents)
    list(POP_FRONT _documents _kind _file)
    add_custom_command(OUTPUT ${_generated}/${_file}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_generated}
        COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C LANG=C LANGUAGE=
                $<TARGET_FILE:vessik-cli> --documentation=${_kind} > ${_generated}/${_file}
        DEPENDS vessik-cli VERBATIM)
    list(APPEND _document_files ${_generated}/${_file})
endwhile()
foreach(_page vessik vessik-cli)
    add_custom_command(OUTPUT ${_generated}/${_page}.1.gz
        COMMAND gzip -n -9 -c ${_generated}/${_page}.1 > ${_generated}/${_page}.1.gz
        DEPENDS ${_generated}/${_page}.1 VERBATIM)
    list(APPEND _document_files ${_generated}/${_page}.1.gz)
endforeach()
add_custom_target(vessik_documents ALL DEPENDS ${_document_files})
install(FILES ${_generated}/vessik-cli.1.gz ${_generated}/vessik.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_generated}/vessik-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vessik-cli)
install(FILES ${_generated}/_vessik-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_generated}/vessik-cli.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The package's copyright and changelog, where Debian keeps them.
install(FILES ${_packaging}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(OUTPUT ${_generated}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_generated}
    COMMAND gzip -n -9 -c ${_packaging}/debian/changelog > ${_generated}/changelog.Debian.gz
    DEPENDS ${_packaging}/debian/changelog VERBATIM)
add_custom_target(vessik_changelog ALL DEPENDS ${_generated}/changelog.Debian.gz)
install(FILES ${_generated}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_packaging}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vessik)

if(TARGET vessik-helper)
    install(TARGETS vessik-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vessik)
    # polkitd reads actions from /usr/share/polkit-1/actions only, whatever the prefix; the
    # action names the helper where this prefix put it.
    install(CODE "
        ${_libexec_code}
        set(VESSIK_WEBSITE \"${VESSIK_WEBSITE}\")
        configure_file(\"${_packaging}/${VESSIK_APP_ID}.policy.in\"
                       \"${_generated}/${VESSIK_APP_ID}.policy\" @ONLY)
        file(INSTALL \"${_generated}/${VESSIK_APP_ID}.policy\"
             DESTINATION /usr/share/polkit-1/actions)")
endif()

if(TARGET vessik)
    install(TARGETS vessik RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vessik)
    install(CODE "
        ${_libexec_code}
        configure_file(\"${_packaging}/vessik-launcher\" \"${_generated}/vessik\" @ONLY)
        file(INSTALL \"${_generated}/vessik\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)")
    install(FILES ${_packaging}/${VESSIK_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    configure_file(${_packaging}/${VESSIK_APP_ID}.metainfo.xml
                   ${_generated}/${VESSIK_APP_ID}.metainfo.xml @ONLY)
    install(FILES ${_generated}/${VESSIK_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    set(_icons ${CMAKE_SOURCE_DIR}/config/icons)
    foreach(_size 32 128)
        if(EXISTS ${_icons}/${_size}x${_size}.png)
            install(FILES ${_icons}/${_size}x${_size}.png
                    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
                    RENAME ${VESSIK_APP_ID}.png)
        endif()
    endforeach()
    if(EXISTS ${_icons}/128x128@2x.png)
        install(FILES ${_icons}/128x128@2x.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
                RENAME ${VESSIK_APP_ID}.png)
    endif()
    if(EXISTS ${_icons}/icon.svg)
        install(FILES ${_icons}/icon.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
                RENAME ${VESSIK_APP_ID}.svg)
    endif()
endif()

set(CPACK_PACKAGE_NAME vessik)
set(CPACK_PACKAGE_VENDOR "${VESSIK_COPYRIGHT}")
set(CPACK_PACKAGE_CONTACT "${VESSIK_COMPANY} <support@${VESSIK_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Make bootable USB disks from disk images and Windows ISOs")
set(CPACK_PACKAGE_DESCRIPTION [[
Vessik writes a disk image to a USB stick byte for byte, or builds a UEFI
Windows installer stick from a Windows ISO. Images compressed with xz, gzip,
zstd or bzip2 are decompressed while they are written, and a written stick can
be read back and compared.

It offers only removable USB disks, never the disk the system runs from or one
in use by it. The window and vessik-cli run as the user; only the job itself
runs as root, in a helper started through pkexec after the system has asked
for an administrator's password naming the disks.

vessik-cli also makes a used stick an ordinary empty drive again.]])
# The package is made as a system's package manager installs it: everything under /usr, the
# polkit actions in /usr/share/polkit-1 (an absolute destination, staged under DESTDIR).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VESSIK_WEBSITE}")
# Libraries as dpkg-shlibdeps finds them, plus the tools the jobs run (lsblk, wipefs and
# mount; sfdisk; mkfs.fat; mkfs.exfat for a stick restored above 32 GiB) and the pkexec that
# starts the helper. util-linux is essential, so it is named with a version, as Debian asks of
# a dependency on an essential package (Debian 12's).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "util-linux (>= 2.38), mount, fdisk, dosfstools, exfatprogs, pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wimtools")
include(CPack)
