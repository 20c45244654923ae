# Cross build for 64-bit Windows with mingw-w64 on Debian. The -posix compilers use the POSIX
# thread model (std::thread, std::mutex); the plain names may point to the win32 model.
# TOVA_WINDOWS_DEPS is the prefix that scripts/build-windows-deps filled: OpenSSL, utf8proc,
# GoogleTest, and boost-include/ holding only a link to the Boost headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT TOVA_WINDOWS_DEPS)
  set(TOVA_WINDOWS_DEPS "$ENV{TOVA_WINDOWS_DEPS}")
endif()
if(NOT TOVA_WINDOWS_DEPS)
  message(FATAL_ERROR "mingw-w64 toolchain: set TOVA_WINDOWS_DEPS to the dependency prefix")
endif()
set(TOVA_WINDOWS_DEPS "${TOVA_WINDOWS_DEPS}" CACHE PATH "prefix of the cross-built dependencies")
# Configured before with another prefix: forget what was found there, so it is found anew.
if(NOT "$CACHE{TOVA_WINDOWS_DEPS_FOUND_IN}" STREQUAL "${TOVA_WINDOWS_DEPS}")
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var IN LISTS cached)
    if(var MATCHES "^(Boost_|OPENSSL_|LIB_EAY|SSL_EAY|GTest_|GMock_|UTF8PROC_|SQLite3_|pkgcfg_lib_UTF8PROC_|__pkg_config)")
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(TOVA_WINDOWS_DEPS_FOUND_IN "${TOVA_WINDOWS_DEPS}" CACHE INTERNAL "")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${TOVA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the .pc files of the prefix, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${TOVA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_ROOT_DIR "${TOVA_WINDOWS_DEPS}" CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${TOVA_WINDOWS_DEPS}/boost-include" CACHE PATH "")

# Windows 10 API level (Asio asks for it); one static executable without MinGW runtime DLLs.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# File names that end up in the program (assertions, source locations of errors) are relative:
# no directory of the machine that built it (source tree, build tree, dependency prefix, system
# headers) is written into the .exe.
# Options of the directory, not of the cache, so that a build tree made before has them too.
foreach(dir "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}" "${TOVA_WINDOWS_DEPS}" /usr/include
        /usr/share/mingw-w64/include /usr/${triple}/include /usr/src/googletest)
  string(REGEX REPLACE "/+$" "" dir "${dir}")
  add_compile_options("-ffile-prefix-map=${dir}/=")
endforeach()
# localtime_r, which mingw-w64 declares when asked for the POSIX thread-safe functions.
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
# The system libraries that Asio, OpenSSL and the platform layer use.
set(CMAKE_CXX_STANDARD_LIBRARIES
  "-lws2_32 -lmswsock -lcrypt32 -lbcrypt -lsecur32 -ladvapi32 -luser32 -lkernel32" CACHE STRING "")

find_program(TOVA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TOVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVA_WINE})
endif()
