# SQLite3 Multiple Ciphers as the static C library `sqlite3mc`. Debian does not package it; the set-up
# step (scripts/fetch-sqlite3mc.sh, which scripts/common.sh runs before CMake) fetches the pinned,
# sha256-checked amalgamation. Configuring only checks that it is there, so it never needs the network.
set(FL_SQLITE3MC_DIR ${PROJECT_SOURCE_DIR}/.deps/sqlite3mc CACHE PATH
    "Folder with the SQLite3 Multiple Ciphers amalgamation that scripts/fetch-sqlite3mc.sh unpacked")

# The script's stamp starts with the sha256 of the tarball it unpacked: it must be the pinned one.
file(READ ${PROJECT_SOURCE_DIR}/scripts/sqlite3mc.sha256 fl_sqlite3mc_pinned)
string(STRIP "${fl_sqlite3mc_pinned}" fl_sqlite3mc_pinned)
set(fl_sqlite3mc_stamp ${FL_SQLITE3MC_DIR}/.sqlite3mc.stamp)
set(fl_sqlite3mc_fetched "")
if(EXISTS ${fl_sqlite3mc_stamp} AND EXISTS ${FL_SQLITE3MC_DIR}/sqlite3.c AND EXISTS ${FL_SQLITE3MC_DIR}/sqlite3.h)
  file(STRINGS ${fl_sqlite3mc_stamp} fl_sqlite3mc_fetched LIMIT_COUNT 1)
endif()
if(NOT fl_sqlite3mc_fetched STREQUAL fl_sqlite3mc_pinned)
  message(FATAL_ERROR "The SQLite3 Multiple Ciphers amalgamation is missing or not the pinned version in "
                      "${FL_SQLITE3MC_DIR}. Run scripts/fetch-sqlite3mc.sh ${FL_SQLITE3MC_DIR} "
                      "(scripts/test.sh and scripts/run.sh run it for you), then configure again.")
endif()
# Configure again when the pin changes or the amalgamation is fetched anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/scripts/sqlite3mc.sha256 ${fl_sqlite3mc_stamp})

add_library(sqlite3mc STATIC ${FL_SQLITE3MC_DIR}/sqlite3.c)
# SYSTEM: the header's own warnings stay out of our builds.
target_include_directories(sqlite3mc SYSTEM PUBLIC ${FL_SQLITE3MC_DIR})
target_compile_definitions(sqlite3mc PRIVATE
  # The program registers its own page cipher at run time; the built-in schemes are left out.
  SQLITE3MC_OMIT_BUILTIN_CIPHERS
  SQLITE3MC_HAVE_DYNAMIC_CIPHERS=1
  SQLITE_THREADSAFE=1
  # Temporary files would not be encrypted, so they stay in memory.
  SQLITE_TEMP_STORE=3)
# Third-party code: no warnings of ours (-w), and optimised in every build type, sanitizer builds
# included, to keep its compile time and run time down. The sanitizer flags still apply.
target_compile_options(sqlite3mc PRIVATE -w -O2)
if(WIN32)
  target_link_libraries(sqlite3mc PUBLIC Threads::Threads)
else()
  target_link_libraries(sqlite3mc PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endif()
