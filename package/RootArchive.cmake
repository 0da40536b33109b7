# Run by CPack once it has made the archive: writes it again from the same
# staged tree with GNU tar, every entry root's and written by root alone,
# the top folder included. CPack's own writer takes owners and modes from the
# staged files (the builder's, under the builder's umask) and gives the top
# folder no entry, so that root unpacking it over a folder that someone else
# made keeps that folder, and its maker could change what root then runs.
# Every build of one commit gives the same bytes: the entries in name order,
# each with the commit's time and modes that do not depend on the builder's
# umask, and gzip without a name or a time of its own.
get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
get_filename_component(staged ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
execute_process(COMMAND ${CPACK_TESS_SOURCE_DIR}/package/dist/source-date-epoch.sh ${CPACK_TESS_SOURCE_DIR}
  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No time for the archive's entries (${status}: ${epoch})")
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND tar --create --use-compress-program "gzip -9n" --file ${archive} --owner=0 --group=0 --numeric-owner
            --mode=u+rwX,go+rX,go-w --mtime=@${epoch} --sort=name --format=gnu --directory ${staged} ${top}
    COMMAND_ECHO NONE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tar could not write ${archive} (${status})")
  endif()
endforeach()
