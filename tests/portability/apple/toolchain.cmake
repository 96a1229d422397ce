# A build tree that chooses its files as a Mac does (the target system is Darwin: the posix
# variants, the macOS runtime, no Linux-only tests), compiled by clang with libc++ against this
# machine's C headers. Its objects are compiled, never linked: there is no Mac linker here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_C_COMPILER ${VESSIK_APPLE_CC})
set(CMAKE_CXX_COMPILER ${VESSIK_APPLE_CXX})
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
# The compiler checks would link a program; objects and archives are all this tree makes.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Libraries and packages are this machine's (found only to configure; nothing is linked).
list(APPEND CMAKE_LIBRARY_PATH /usr/lib/${VESSIK_APPLE_MULTIARCH})
