# The oldest macOS the app supports: the build's deployment target and the bundle's
# LSMinimumSystemVersion both come from here, so the two cannot disagree.
set(VESSIK_MACOS_MINIMUM 11.0)
