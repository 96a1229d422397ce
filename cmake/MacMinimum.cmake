# The oldest macOS the app supports: the build's deployment target and the bundle's
# LSMinimumSystemVersion both come from here, so the two cannot disagree. The bundle carries
# Homebrew's libraries and wimlib, whose bottles are built for the macOS they were made on: the
# disk image is made on macOS 14, so 14 is the oldest system all of its files run on
# (scripts/check-macho-minimum checks every Mach-O in the bundle against this).
set(VESSIK_MACOS_MINIMUM 14.0)
