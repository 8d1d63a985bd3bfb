# tv_embed_files(<target> <folder> [DEPENDS <files or targets>...])
# Builds every file under <folder> (relative to the calling CMakeLists.txt) into
# <target> as the brotli-compressed table of tv::framework::embedded_assets().
# One call per executable. DEPENDS names what produces the folder (e.g. the
# front-end build's output stamp), so the table is remade after it.
function(tv_embed_files target folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  # A folder that a build step writes (DEPENDS names that step) changes its file
  # names between builds (hashed assets): depend on the step, not on a list of
  # names taken at configure time, which would name files that are gone.
  set(files "")
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded_files.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND tv-embed "${folder}" "${out}"
    DEPENDS tv-embed ${files} ${ARG_DEPENDS}
    COMMENT "Embedding ${folder} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE tv_framework)
endfunction()
