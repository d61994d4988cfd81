# SQLite3 Multiple Ciphers as the static C library `sqlite3mc`. Debian does not package it, so the
# amalgamation is fetched at configure time (pinned npm package, sha256-checked) into the build tree.
set(FL_SQLITE3MC_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite3mc)

execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite3mc.sh ${FL_SQLITE3MC_DIR}
  RESULT_VARIABLE fl_sqlite3mc_fetch_result)
if(NOT fl_sqlite3mc_fetch_result EQUAL 0)
  message(FATAL_ERROR "Fetching the SQLite3 Multiple Ciphers amalgamation failed (scripts/fetch-sqlite3mc.sh)")
endif()
# Fetch again when the pinned checksum or the script changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite3mc.sh ${PROJECT_SOURCE_DIR}/scripts/sqlite3mc.sha256)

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
target_link_libraries(sqlite3mc PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
