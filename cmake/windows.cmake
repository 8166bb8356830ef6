# The Windows build's libraries and limits, included by CMakeLists.txt when
# cross-building (cmake/mingw-w64-x86_64.cmake). It defines the targets the
# rest of the build links by name, so the package lists stay one:
#   PkgConfig::LZ4                 LZ4 built from its sources
#   SQLite::SQLite3                the SQLite amalgamation
#   nlohmann_json::nlohmann_json   Debian's header-only library
#   OpenSSL::Crypto                CNG (bcrypt): SHA-256 and RSA signatures
#   CURL::libcurl                  WinHTTP
#   Threads::Threads               winpthreads (static)
# The sources of SQLite and LZ4 come from ORVANE_WINDOWS_DEPS, which
# scripts/setup.sh --windows fills (pinned and checked by SHA-256).

set(ORVANE_WINDOWS_DEPS "${CMAKE_SOURCE_DIR}/.deps/windows" CACHE PATH
    "directory with the SQLite amalgamation (sqlite3/) and the LZ4 sources (lz4/lib/)")
if(NOT EXISTS "${ORVANE_WINDOWS_DEPS}/sqlite3/sqlite3.c" OR NOT EXISTS "${ORVANE_WINDOWS_DEPS}/lz4/lib/lz4frame.c")
  message(FATAL_ERROR "SQLite and LZ4 sources not found in ${ORVANE_WINDOWS_DEPS}: run scripts/setup.sh --windows")
endif()

# Windows 10's API (GetTempPath2, file information classes) and Unicode
# entry points throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(orvane_ext_lz4 STATIC
  ${ORVANE_WINDOWS_DEPS}/lz4/lib/lz4.c ${ORVANE_WINDOWS_DEPS}/lz4/lib/lz4frame.c
  ${ORVANE_WINDOWS_DEPS}/lz4/lib/lz4hc.c ${ORVANE_WINDOWS_DEPS}/lz4/lib/xxhash.c)
target_include_directories(orvane_ext_lz4 SYSTEM PUBLIC ${ORVANE_WINDOWS_DEPS}/lz4/lib)
add_library(PkgConfig::LZ4 ALIAS orvane_ext_lz4)

add_library(orvane_ext_sqlite3 STATIC ${ORVANE_WINDOWS_DEPS}/sqlite3/sqlite3.c)
target_include_directories(orvane_ext_sqlite3 SYSTEM PUBLIC ${ORVANE_WINDOWS_DEPS}/sqlite3)
# Serialized threading, as Debian builds it; no extensions loaded at run time.
target_compile_definitions(orvane_ext_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DEFAULT_FOREIGN_KEYS=0)
add_library(SQLite::SQLite3 ALIAS orvane_ext_sqlite3)

# nlohmann-json is headers only: Debian's copy serves every target. Its
# directory is linked under the build tree so that nothing else of
# /usr/include reaches the cross-compiler.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ext-include)
if(NOT EXISTS ${CMAKE_BINARY_DIR}/ext-include/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/ext-include/nlohmann SYMBOLIC)
endif()
add_library(orvane_ext_json INTERFACE)
target_include_directories(orvane_ext_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/ext-include)
add_library(nlohmann_json::nlohmann_json ALIAS orvane_ext_json)

add_library(orvane_ext_crypto INTERFACE)
target_link_libraries(orvane_ext_crypto INTERFACE bcrypt ncrypt crypt32)
add_library(OpenSSL::Crypto ALIAS orvane_ext_crypto)

add_library(orvane_ext_http INTERFACE)
target_link_libraries(orvane_ext_http INTERFACE winhttp)
add_library(CURL::libcurl ALIAS orvane_ext_http)

# What builds for Windows: the recovery command and pgf-dump, and of the
# tarnwell library its top level and the subsystems recovery stands on
# (src/tarnwell/recovery, src/tarnwell/replica). The replication engine,
# restore and follow mode, maintenance (and the tarnwell command that runs
# them) and the s3 client are Linux-only.
set(ORVANE_WINDOWS_COMMANDS orvane-sqlite-recover pgf-dump)
set(ORVANE_WINDOWS_TARNWELL_DIRS recovery replica)

# orvane_windows_sources(<library> <list variable>): narrows a package's
# sources to the parts that build for Windows.
function(orvane_windows_sources name var)
  if(name STREQUAL "orvane_s3")
    set(${var} "" PARENT_SCOPE)
  elseif(name STREQUAL "orvane_tarnwell")
    set(kept)
    foreach(src ${${var}})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/tarnwell ${src})
      get_filename_component(sub ${rel} DIRECTORY)
      if(sub STREQUAL "" OR sub IN_LIST ORVANE_WINDOWS_TARNWELL_DIRS)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(${var} ${kept} PARENT_SCOPE)
  endif()
endfunction()

# The platform layer's tests, run under Wine by scripts/test.sh: GoogleTest
# built from Debian's sources (/usr/src/googletest) with the same compiler.
function(orvane_windows_tests)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  set(gtest_src /usr/src/googletest)
  if(NOT EXISTS ${gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${gtest_src}: run scripts/setup.sh --test")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  enable_testing()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
  add_executable(windows_test ${tsrcs})
  target_include_directories(windows_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(windows_test PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(windows_test PRIVATE orvane_gs orvane_objstore orvane_file orvane_tarnwell orvane_internal orvane_base ws2_32 gtest gmock
                        gtest_main)
endfunction()
