# Builds the installer package "KT6581_Scanner.pkg": a tar archive that holds
# the manifest "PackageInfo" and the module bundle under "Payload/".
#   cmake -DBUNDLE_DIR=... -DMANIFEST=... -DSTAGE=... -DOUTPUT=... -P make_package.cmake
# The package is rewritten only when its bytes change.
foreach(var BUNDLE_DIR MANIFEST STAGE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_package.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${BUNDLE_DIR}")
  message(FATAL_ERROR "make_package.cmake: no module bundle at ${BUNDLE_DIR}")
endif()

get_filename_component(BUNDLE_NAME "${BUNDLE_DIR}" NAME)
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/Payload")
# file(COPY) keeps the files' permissions (the executable stays executable).
file(COPY "${BUNDLE_DIR}" DESTINATION "${STAGE}/Payload")
configure_file("${MANIFEST}" "${STAGE}/PackageInfo" @ONLY)

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${STAGE}/package.tar" --format=pax "--mtime=2026-01-01 00:00:00 UTC"
          -- PackageInfo Payload
  WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "make_package.cmake: cannot write the package (${rc})")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${STAGE}/package.tar" "${OUTPUT}"
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "make_package.cmake: cannot place the package at ${OUTPUT}")
endif()
