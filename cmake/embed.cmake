# zb_embed_files(TARGET_SOURCE_VAR NAMESPACE FUNCTION file...)
# Generates a source defining `std::string_view NAMESPACE::FUNCTION(std::string_view name)`
# that returns the named file's bytes (empty when unknown), so the program carries its
# scripts and templates without reading them from disk at run time.
function(zb_embed_files out_var ns fn)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${fn}_embedded.cpp")
  add_custom_command(
    OUTPUT "${gen}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${gen}" "-DNS=${ns}" "-DFN=${fn}" "-DFILES=${ARGN}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    COMMENT "Embedding ${fn}"
    VERBATIM)
  set(${out_var} "${gen}" PARENT_SCOPE)
endfunction()
