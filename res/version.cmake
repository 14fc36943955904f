# Writes ${PROJECT_BINARY_DIR}/generated/version.h from res/version.h.in:
# the project's version, the carried firmware release, publisher and
# copyright, for the resource script and for C++ code alike.

# The carried release as the program shows it: byte 1, a point, byte 0 of the
# filled slots' version bytes ("20 01" is 01.20). Distinct values are joined.
set(manifest ${LORMIX_RELEASE_DIR}/manifest.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
file(STRINGS ${manifest} slot_lines REGEX "^[ \t]*slot[ \t]")
set(firmware_releases)
foreach(line IN LISTS slot_lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(count LESS 6)
    continue()
  endif()
  list(GET fields 2 name)
  list(GET fields 3 byte0)
  list(GET fields 4 byte1)
  if(name STREQUAL "-")
    continue()
  endif()
  foreach(byte IN ITEMS byte0 byte1)
    string(REGEX REPLACE "^0[xX]" "" ${byte} "${${byte}}")
    string(TOUPPER "${${byte}}" ${byte})
    string(LENGTH "${${byte}}" digits)
    if(digits EQUAL 1)
      set(${byte} "0${${byte}}")
    endif()
  endforeach()
  list(APPEND firmware_releases "${byte1}.${byte0}")
endforeach()
list(REMOVE_DUPLICATES firmware_releases)
if(NOT firmware_releases)
  message(FATAL_ERROR "${manifest} fills no slot: no firmware release to name")
endif()
list(JOIN firmware_releases ", " LORMIX_FIRMWARE_RELEASE)

if(PROJECT_VERSION_PATCH STREQUAL "")
  set(LORMIX_VERSION_PATCH 0)
else()
  set(LORMIX_VERSION_PATCH ${PROJECT_VERSION_PATCH})
endif()
# The year honours SOURCE_DATE_EPOCH, so a release build states the year of
# its sources, not of the day it was built.
string(TIMESTAMP LORMIX_COPYRIGHT_YEAR "%Y" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${PROJECT_BINARY_DIR}/generated/version.h @ONLY)
