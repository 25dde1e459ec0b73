# The Node.js range that the build (cmake/NodeCheck.cmake) and scripts/install-deps.sh accept is
# the one the pinned Vite and its Vue plug-in declare, and both checks agree on it: each is tried
# on fake Node.js programs that print a version, most with an npm beside them.
# cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch folder> -P node_range_test.cmake
cmake_minimum_required(VERSION 3.25)
include("${SOURCE_DIR}/cmake/NodeCheck.cmake")

file(READ "${SOURCE_DIR}/apps/ui/package-lock.json" lock)
foreach(package vite @vitejs/plugin-vue)
  string(JSON declared GET "${lock}" packages "node_modules/${package}" engines node)
  if(NOT declared STREQUAL OMBRAFELL_NODE_RANGE)
    message(FATAL_ERROR "${package} declares Node.js ${declared}, the checks accept ${OMBRAFELL_NODE_RANGE}")
  endif()
endforeach()

# VERSION (what the fake prints), npm beside it or not, and whether the checks accept it.
set(cases
  "v18.19.0 npm no" "v20.18.9 npm no" "v20.19.0 npm yes" "v20.20.2 npm yes" "v21.7.0 npm no"
  "v22.0.0 npm no" "v22.11.0 npm no" "v22.12.0 npm yes" "v23.0.0 npm yes" "v24.1.0 npm yes"
  "v24.1.0 - no" "v24.1 npm no" "nonsense npm no")
file(REMOVE_RECURSE "${WORK_DIR}")
set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE " " ";" case "${case}")
  list(GET case 0 version)
  list(GET case 1 beside)
  list(GET case 2 expected)
  math(EXPR index "${index} + 1")
  set(dir "${WORK_DIR}/${index}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/node" "#!/bin/sh\necho ${version}\n")
  file(CHMOD "${dir}/node" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(beside STREQUAL "npm")
    file(WRITE "${dir}/npm" "#!/bin/sh\nexit 0\n")
    file(CHMOD "${dir}/npm" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()

  set(build yes)
  ombrafell_node_usable(usable "${dir}/node")
  if(DEFINED usable AND NOT usable)
    set(build no)
  endif()
  unset(usable)
  execute_process(COMMAND bash -c [[
      source <(sed -n '/^usable_node() {/,/^}/p' "$1")
      declare -F usable_node >/dev/null || exit 2
      usable_node "$2"
    ]] bash "${SOURCE_DIR}/scripts/install-deps.sh" "${dir}/node" RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(script yes)
  elseif(status EQUAL 1)
    set(script no)
  else()
    message(FATAL_ERROR "usable_node could not be run from scripts/install-deps.sh (status ${status})")
  endif()

  message(STATUS "${version} (beside it: ${beside}): build ${build}, install-deps.sh ${script}, expected ${expected}")
  if(NOT build STREQUAL expected OR NOT script STREQUAL expected)
    list(APPEND failures "${version} (beside it: ${beside})")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "wrongly judged: ${failures}")
endif()
