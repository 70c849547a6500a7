# The release's one version, read from VERSION at the root, and the
# copyright line of LICENSE: PROJECT_VERSION comes from the first (through
# project()), MQ_COPYRIGHT from the second.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE MQ_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set(MQ_COPYRIGHT "${MQ_COPYRIGHT}; MIT License")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/VERSION ${PROJECT_SOURCE_DIR}/LICENSE)

# mq_version_resource(TARGET FILE_NAME DESCRIPTION [EXTRA_RC_TEXT]): gives a
# Windows DLL or program its VERSIONINFO resource (FileVersion and
# ProductVersion from VERSION, OriginalFilename FILE_NAME); EXTRA_RC_TEXT
# goes into the same resource script.
function(mq_version_resource target file_name description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(MQ_RC_FILETYPE VFT_DLL)
  else()
    set(MQ_RC_FILETYPE VFT_APP)
  endif()
  set(MQ_RC_FILE_NAME ${file_name})
  get_filename_component(MQ_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(MQ_RC_DESCRIPTION "${description}")
  set(MQ_RC_EXTRA "${ARGN}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
endfunction()
