# The distribution packages, made from the staged tree: "deb" and "rpm"
# write tesskit_VERSION_ARCH.deb and tesskit-VERSION-1.x86_64.rpm in the
# build directory (make-packages.sh says what they hold).
foreach(kind deb rpm)
  add_custom_target(${kind}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-packages.sh ${kind} ${TESS_STAGE_DIR} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
    COMMENT "Making the ${kind} package"
    VERBATIM)
  add_dependencies(${kind} tessgate tessworker package_files tesskit_setup)
endforeach()
