# log4cplus as a static library, compiled from Debian's source package of the
# installed version (scripts/deps.sh fetches it): Debian ships it shared only,
# and the package's programs are linked fully static.
include(ExternalProject)
find_package(Threads REQUIRED)
if(POLICY CMP0135)
  cmake_policy(SET CMP0135 NEW)
endif()

set(TESS_LOG4CPLUS_SOURCE ${PROJECT_SOURCE_DIR}/build/deps/log4cplus)
file(GLOB TESS_LOG4CPLUS_DSC ${TESS_LOG4CPLUS_SOURCE}/log4cplus_*.dsc)
if(NOT TESS_LOG4CPLUS_DSC)
  message(FATAL_ERROR "log4cplus's source package is missing: run scripts/deps.sh, or configure with -DTESS_STATIC=OFF")
endif()
# apt checked the source description against Debian's signed index; the
# archive is checked against the description's SHA-256 before it is built.
file(STRINGS ${TESS_LOG4CPLUS_DSC} TESS_LOG4CPLUS_SUMS REGEX "^ [0-9a-f]+ [0-9]+ log4cplus_[^ ]*\\.orig\\.tar\\.[a-z]+$")
foreach(line ${TESS_LOG4CPLUS_SUMS})
  string(REGEX MATCH "^ ([0-9a-f]+) [0-9]+ ([^ ]+)$" matched "${line}")
  string(LENGTH "${CMAKE_MATCH_1}" digits)
  if(digits EQUAL 64)  # the SHA-256 list; the SHA-1 one has 40 digits
    set(TESS_LOG4CPLUS_SHA256 ${CMAKE_MATCH_1})
    set(TESS_LOG4CPLUS_ARCHIVE ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT TESS_LOG4CPLUS_SHA256)
  message(FATAL_ERROR "No SHA-256 of log4cplus's source archive in ${TESS_LOG4CPLUS_DSC}")
endif()

set(TESS_LOG4CPLUS_PREFIX ${CMAKE_BINARY_DIR}/log4cplus-static)
string(REPLACE ";" " " TESS_LOG4CPLUS_FLAGS "${TESS_HARDENING_FLAGS}")
ExternalProject_Add(log4cplus_static
  URL ${TESS_LOG4CPLUS_SOURCE}/${TESS_LOG4CPLUS_ARCHIVE}
  URL_HASH SHA256=${TESS_LOG4CPLUS_SHA256}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_INSTALL_PREFIX=${TESS_LOG4CPLUS_PREFIX}
    -DCMAKE_INSTALL_LIBDIR=lib
    # Linked into the static-pie programs, hardened as they are. Its own
    # file names are logged by its macros: none of the build folder's.
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=${CMAKE_BINARY_DIR}/= ${TESS_LOG4CPLUS_FLAGS}"
    "-DCMAKE_C_FLAGS=-ffile-prefix-map=${CMAKE_BINARY_DIR}/= ${TESS_LOG4CPLUS_FLAGS}"
    -DBUILD_SHARED_LIBS=OFF
    -DUNICODE=OFF
    -DLOG4CPLUS_BUILD_TESTING=OFF
    -DLOG4CPLUS_BUILD_LOGGINGSERVER=OFF
    -DWITH_UNIT_TESTS=OFF
    # Only asynchronous appenders use the pool, and none is used here.
    -DLOG4CPLUS_ENABLE_THREAD_POOL=OFF
  BUILD_BYPRODUCTS ${TESS_LOG4CPLUS_PREFIX}/lib/liblog4cplusS.a)

file(MAKE_DIRECTORY ${TESS_LOG4CPLUS_PREFIX}/include)
add_library(tess_log4cplus STATIC IMPORTED)
set_target_properties(tess_log4cplus PROPERTIES
  IMPORTED_LOCATION ${TESS_LOG4CPLUS_PREFIX}/lib/liblog4cplusS.a
  INTERFACE_INCLUDE_DIRECTORIES ${TESS_LOG4CPLUS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)
