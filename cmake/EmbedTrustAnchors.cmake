# Writes a C++ source holding the public web root authorities as PEM texts, one array
# element per certificate, so the relay connection trusts a set fixed at build time and
# never the machine's own certificate folders. Run with -P:
#   -DNT_ANCHOR_DIR=<folder of .crt files> -DNT_ANCHOR_OUT=<.cpp to write>
if(NOT NT_ANCHOR_DIR OR NOT NT_ANCHOR_OUT)
  message(FATAL_ERROR "NT_ANCHOR_DIR and NT_ANCHOR_OUT are needed")
endif()
file(GLOB nt_anchor_files "${NT_ANCHOR_DIR}/*.crt")
list(SORT nt_anchor_files)
list(LENGTH nt_anchor_files nt_anchor_count)
if(nt_anchor_count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${NT_ANCHOR_DIR}; the ca-certificates package is needed")
endif()

set(nt_body "")
foreach(nt_file IN LISTS nt_anchor_files)
  file(READ "${nt_file}" nt_pem)
  string(FIND "${nt_pem}" ")pem\"" nt_bad)
  if(NOT nt_bad EQUAL -1)
    message(FATAL_ERROR "${nt_file} cannot be embedded as a raw string")
  endif()
  get_filename_component(nt_name "${nt_file}" NAME)
  string(APPEND nt_body "    // ${nt_name}\n    R\"pem(${nt_pem})pem\",\n")
endforeach()

set(nt_text "// Generated at build time from ${NT_ANCHOR_DIR}; do not edit.\n")
string(APPEND nt_text "#include \"sync/net_tls_anchors.hpp\"\n\n")
string(APPEND nt_text "namespace nt::sync {\n\nnamespace {\n\n")
string(APPEND nt_text "// ${nt_anchor_count} certificates\n")
string(APPEND nt_text "constexpr std::string_view k_anchors[] = {\n${nt_body}};\n\n")
string(APPEND nt_text "}  // namespace\n\n")
string(APPEND nt_text "std::span<const std::string_view> embedded_relay_anchor_pems() { return k_anchors; }\n\n")
string(APPEND nt_text "}  // namespace nt::sync\n")

# Only a changed text is written, so an unchanged set does not rebuild the library.
set(nt_tmp "${NT_ANCHOR_OUT}.tmp")
file(WRITE "${nt_tmp}" "${nt_text}")
file(COPY_FILE "${nt_tmp}" "${NT_ANCHOR_OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${nt_tmp}")
