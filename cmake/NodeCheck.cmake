# The Node.js that the front end's tools run on: the range the pinned Vite and its Vue plug-in
# declare (their "engines" in apps/ui/package-lock.json), with npm beside it.
# scripts/install-deps.sh accepts the same range.
set(OMBRAFELL_NODE_RANGE "^20.19.0 || >=22.12.0")

# Sets RESULT to FALSE unless NODE is such a Node.js (find_program's VALIDATOR form: RESULT is
# left alone otherwise).
function(ombrafell_node_usable result node)
  get_filename_component(dir "${node}" DIRECTORY)
  execute_process(COMMAND "${node}" --version OUTPUT_VARIABLE version RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^v" "" version "${version}")
  if(NOT status EQUAL 0 OR NOT version MATCHES "^[0-9]+[.][0-9]+[.][0-9]+$"
     OR NOT ((version VERSION_GREATER_EQUAL 20.19 AND version VERSION_LESS 21) OR version VERSION_GREATER_EQUAL 22.12)
     OR NOT EXISTS "${dir}/npm")
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
