# tv_embed_files(<target> <folder> [DEPENDS <files or targets>...])
# Builds every file under <folder> (relative to the calling CMakeLists.txt) into
# <target> as the brotli-compressed table of tv::framework::embedded_assets().
# One call per executable. DEPENDS names what produces the folder (e.g. the
# front-end build's output stamp), so the table is remade after it.
function(tv_embed_files target folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_DEPENDS)
    # The folder is a build output: what produces it says when it changed.
    # Its files are not listed, because their names (content hashes) change
    # with every rebuild and a listed name that is gone stops the build.
    set(files "")
  else()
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
