# The distribution packages, made from the staged tree: "deb" and "rpm"
# write tesskit_VERSION_ARCH.deb and tesskit-VERSION-1.x86_64.rpm in the
# build directory (make-packages.sh says what they hold).
foreach(kind deb rpm)
  add_custom_target(${kind}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-packages.sh ${kind} ${TESS_STAGE_DIR} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
    COMMENT "Making the ${kind} package"
    VERBATIM)
  add_dependencies(${kind} tessgate tessworker tessport tessguard package_files tesskit_setup tesscheck)
endforeach()

# What is shipped, and what anyone can check it by: the archive (CPack, as
# the "package" target makes it, but as a target that others can wait for),
# the two packages, the bill of materials of the static programs and the
# SHA-256 of each, in SHA256SUMS beside them.
if(TESS_STATIC)
  set(archive tesskit-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
  set(sbom tesskit-${PROJECT_VERSION}.cdx.json)
  add_custom_target(archive
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake >/dev/null
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Making the archive")
  add_dependencies(archive tessgate tessworker tessport tessguard package_files tesskit_setup tesscheck)
  add_custom_target(release_files
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-sbom.py ${CMAKE_BINARY_DIR}/${sbom} ${PROJECT_VERSION}
            ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER}
            ${TESS_LOG4CPLUS_DSC} $<TARGET_FILE:pugixml::static> ${Boost_INCLUDE_DIRS}/boost/version.hpp
    COMMAND sha256sum ${archive} tesskit_${PROJECT_VERSION}_*.deb tesskit-${PROJECT_VERSION}-1.*.rpm ${sbom} >SHA256SUMS
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Writing the bill of materials and SHA256SUMS")
  add_dependencies(release_files archive deb rpm)
endif()
