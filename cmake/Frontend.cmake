# The web front end: built with npm into the build tree, then embedded into the nt_assets
# library as a table of Brotli-compressed files by the embed_assets program.

set(NT_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend")
set(NT_FRONTEND_DIST "${CMAKE_BINARY_DIR}/frontend-dist")
set(NT_BROTLI_QUALITY 11 CACHE STRING "Brotli quality (0 to 11) of the embedded front end")

find_program(NT_NODE node)
find_program(NT_NPM npm)
if(NOT NT_NODE OR NOT NT_NPM)
  message(FATAL_ERROR "Node.js and npm are needed to build the front end; "
                      "scripts/bootstrap installs them.")
endif()
if(NOT EXISTS "${NT_FRONTEND_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "The front end's npm packages are not installed; run scripts/bootstrap "
                      "(or npm ci in ${NT_FRONTEND_DIR}).")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

file(GLOB_RECURSE nt_frontend_sources CONFIGURE_DEPENDS "${NT_FRONTEND_DIR}/src/*")
set(nt_frontend_inputs ${nt_frontend_sources}
  "${NT_FRONTEND_DIR}/index.html"
  "${NT_FRONTEND_DIR}/package.json"
  "${NT_FRONTEND_DIR}/package-lock.json"
  "${NT_FRONTEND_DIR}/tsconfig.json"
  "${NT_FRONTEND_DIR}/vite.config.ts"
  # Changes whenever npm ci installs the packages again.
  "${NT_FRONTEND_DIR}/node_modules/.package-lock.json")

add_custom_command(
  OUTPUT "${NT_FRONTEND_DIST}/index.html"
  COMMAND "${NT_NPM}" run --silent build -- --outDir "${NT_FRONTEND_DIST}" --emptyOutDir
          --logLevel warn
  WORKING_DIRECTORY "${NT_FRONTEND_DIR}"
  DEPENDS ${nt_frontend_inputs}
  COMMENT "Building the front end"
  VERBATIM)

add_executable(nt_embed_assets "${CMAKE_SOURCE_DIR}/cmake/embed_assets/embed_assets.cpp")
target_link_libraries(nt_embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto nt_warnings)

set(nt_assets_source "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${nt_assets_source}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND nt_embed_assets "${NT_FRONTEND_DIST}" "${nt_assets_source}" "${NT_BROTLI_QUALITY}"
  DEPENDS nt_embed_assets "${NT_FRONTEND_DIST}/index.html"
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(nt_assets STATIC "${nt_assets_source}")
target_include_directories(nt_assets PUBLIC "${CMAKE_SOURCE_DIR}/src")
