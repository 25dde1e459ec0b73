# Shaders: GLSL compiled to SPIR-V with glslc at build time and embedded in the program.
find_program(GLSLC_PROGRAM glslc REQUIRED)
set(OMBRAFELL_EMBED_SPIRV_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedSpirv.cmake")

# ombrafell_add_shaders(TARGET SOURCE...): compiles each GLSL source (stage from its
# extension: .comp, .vert, .frag, ...) for Vulkan 1.2 and adds its SPIR-V to TARGET as
#   const std::span<const std::uint8_t> ombrafell_stream::shaders::<file name, '.' as '_'>_spv
# e.g. convert.comp gives convert_comp_spv. Declare it where it is used with
# OMBRAFELL_SHADER(convert_comp_spv) from stream/vk/shaders.hpp.
function(ombrafell_add_shaders target)
  set(out_root "${CMAKE_BINARY_DIR}/shaders")
  set(generated)
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    get_filename_component(file_name "${source}" NAME)
    string(MAKE_C_IDENTIFIER "${file_name}_spv" symbol)
    set(spv "${out_root}/${relative}.spv")
    set(embedded "${out_root}/${relative}.spv.cpp")
    add_custom_command(
      OUTPUT "${spv}"
      COMMAND "${GLSLC_PROGRAM}" --target-env=vulkan1.2 -O -MD -MF "${spv}.d" -o "${spv}" "${source}"
      DEPENDS "${source}"
      DEPFILE "${spv}.d"
      COMMENT "Compiling shader ${relative}"
      VERBATIM)
    add_custom_command(
      OUTPUT "${embedded}"
      COMMAND "${CMAKE_COMMAND}" -DINPUT=${spv} -DOUTPUT=${embedded} -DSYMBOL=${symbol}
              -P "${OMBRAFELL_EMBED_SPIRV_SCRIPT}"
      DEPENDS "${spv}" "${OMBRAFELL_EMBED_SPIRV_SCRIPT}"
      VERBATIM)
    list(APPEND generated "${embedded}")
  endforeach()
  target_sources(${target} PRIVATE ${generated})
endfunction()
