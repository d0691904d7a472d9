# SQLite from the pinned amalgamation (scripts/bootstrap fetches it into deps/sqlite3).
# Built static with its symbols hidden: the web view loads the system libsqlite3 into
# the same process, and neither may bind to the other's functions.
set(NT_SQLITE_DIR "${CMAKE_SOURCE_DIR}/deps/sqlite3")
if(NOT EXISTS "${NT_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "deps/sqlite3/sqlite3.c is missing: run scripts/bootstrap first")
endif()

add_library(nt_sqlite3 STATIC "${NT_SQLITE_DIR}/sqlite3.c")
target_include_directories(nt_sqlite3 SYSTEM PUBLIC "${NT_SQLITE_DIR}")
target_compile_definitions(nt_sqlite3
  PRIVATE
    "SQLITE_API=__attribute__((visibility(\"hidden\")))"
    SQLITE_THREADSAFE=2
    SQLITE_DQS=0
    SQLITE_DEFAULT_FOREIGN_KEYS=1
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
    SQLITE_LIKE_DOESNT_MATCH_BLOBS
    SQLITE_OMIT_DEPRECATED
    SQLITE_OMIT_SHARED_CACHE
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_MATH_FUNCTIONS
    SQLITE_ENABLE_DBSTAT_VTAB
    SQLITE_ENABLE_STAT4
    SQLITE_USE_URI=1
    HAVE_USLEEP=1
  INTERFACE
    "SQLITE_API=__attribute__((visibility(\"hidden\")))")
target_compile_options(nt_sqlite3 PRIVATE -w -fvisibility=hidden)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # The amalgamation is large; optimise it even in debug builds so tests stay quick.
  target_compile_options(nt_sqlite3 PRIVATE -O2)
endif()
target_link_libraries(nt_sqlite3 PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
