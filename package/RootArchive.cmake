# Run by CPack once it has made the archive: writes it again from the same
# staged tree with GNU tar, every entry root's and written by root alone,
# the top folder included. CPack's own writer takes owners and modes from the
# staged files (the builder's, under the builder's umask) and gives the top
# folder no entry, so that root unpacking it over a folder that someone else
# made keeps that folder, and its maker could change what root then runs.
get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
get_filename_component(staged ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND tar --create --gzip --file ${archive} --owner=0 --group=0 --numeric-owner --mode=go-w
            --sort=name --directory ${staged} ${top}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tar could not write ${archive} (${status})")
  endif()
endforeach()
