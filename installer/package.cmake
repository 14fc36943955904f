# Makes the release from a built LORMIX.exe (cmake -P; the lormix_release
# target passes the variables): OUT gets LORMIX-<version>[-x86_64]-setup.exe,
# LORMIX-<version>[-x86_64]-portable.zip and SHA256SUMS, nothing else.
#
#   SOURCE_DIR  the repository      EXE      the built LORMIX.exe
#   CLI         the built lormix-cli.exe (the command line, shipped beside it)
#   ARCH        i686 | x86_64       VERSION  the project's version
#   COMPANY     the publisher       MAKENSIS, ZIP  the tools
#   STAGE       scratch folder      OUT      the release folder
#
# Same sources, same bytes: file times are SOURCE_DATE_EPOCH (default: the
# time of the last commit), the installer stores no file times, the zip no
# extra attributes, and everything is listed in a fixed order.
cmake_minimum_required(VERSION 3.20)

foreach(var SOURCE_DIR EXE CLI ARCH VERSION COMPANY MAKENSIS ZIP STAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package.cmake: ${var} is not set")
  endif()
endforeach()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed OR epoch STREQUAL "")
    message(FATAL_ERROR "Set SOURCE_DATE_EPOCH: there is no git history to take the release time from")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be whole seconds since 1970 (got \"${epoch}\")")
endif()
# Zip stores DOS times, which begin in 1980.
if(epoch LESS 315532800)
  set(epoch 315532800)
endif()

# Four numbers for the installer's own version resource.
string(REPLACE "." ";" parts "${VERSION}")
list(LENGTH parts count)
while(count LESS 4)
  list(APPEND parts 0)
  math(EXPR count "${count} + 1")
endwhile()
list(SUBLIST parts 0 4 parts)
list(JOIN parts "." version_quad)

if(ARCH STREQUAL "i686")
  set(suffix "")
elseif(ARCH STREQUAL "x86_64")
  set(suffix "-x86_64")
else()
  message(FATAL_ERROR "package.cmake: ARCH must be i686 or x86_64 (got ${ARCH})")
endif()
set(setup_name LORMIX-${VERSION}${suffix}-setup.exe)
set(zip_name LORMIX-${VERSION}${suffix}-portable.zip)

# The files an operator gets, in the installer and the zip alike. Never the
# adapter's library: that comes with the vendor's driver.
file(REMOVE_RECURSE ${STAGE} ${OUT})
set(tree ${STAGE}/LORMIX-${VERSION})
file(MAKE_DIRECTORY ${tree} ${OUT})
file(COPY_FILE ${EXE} ${tree}/LORMIX.exe)
file(COPY_FILE ${CLI} ${tree}/lormix-cli.exe)
configure_file(${SOURCE_DIR}/installer/README.txt.in ${tree}/README.txt @ONLY NEWLINE_STYLE CRLF)
file(GLOB shipped RELATIVE ${tree} ${tree}/*)
foreach(f IN LISTS shipped)
  string(TOLOWER "${f}" lower)
  if(lower STREQUAL "ftd2xx.dll")
    message(FATAL_ERROR "the release must not carry FTD2XX.dll")
  endif()
endforeach()
# Signed when LORMIX_SIGN_PKCS12 names a certificate (installer/sign.sh reads
# it, its password and the time-stamp server from the environment): both
# programs here, so that the installer and the zip carry them signed, and the
# uninstaller and the installer as makensis writes them. The signing time is
# the release time, so a signature without a time-stamp is reproducible.
set(sign_define "")
if(NOT "$ENV{LORMIX_SIGN_PKCS12}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  execute_process(COMMAND bash ${SOURCE_DIR}/installer/sign.sh ${tree}/LORMIX.exe "LORMIX ${VERSION}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND bash ${SOURCE_DIR}/installer/sign.sh ${tree}/lormix-cli.exe "LORMIX ${VERSION} command line"
                  COMMAND_ERROR_IS_FATAL ANY)
  set(sign_define -DSIGN=${SOURCE_DIR}/installer/sign.sh)
endif()
execute_process(COMMAND touch -d @${epoch} ${tree} ${tree}/LORMIX.exe ${tree}/lormix-cli.exe ${tree}/README.txt
                COMMAND_ERROR_IS_FATAL ANY)

execute_process(
  COMMAND ${MAKENSIS} -V2 -NOCD
          -DVERSION=${VERSION} -DVERSION_QUAD=${version_quad} -DCOMPANY=${COMPANY} -DARCH=${ARCH}
          -DSTAGE=${tree} -DOUTFILE=${OUT}/${setup_name} -DICON=${SOURCE_DIR}/res/lormix.ico
          -DSCRIPTS=${SOURCE_DIR}/installer ${sign_define}
          ${SOURCE_DIR}/installer/lormix.nsi
  COMMAND_ERROR_IS_FATAL ANY)

# TZ=UTC: zip writes local DOS times.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -q ${OUT}/${zip_name}
          LORMIX-${VERSION} LORMIX-${VERSION}/LORMIX.exe LORMIX-${VERSION}/lormix-cli.exe
          LORMIX-${VERSION}/README.txt
  WORKING_DIRECTORY ${STAGE}
  COMMAND_ERROR_IS_FATAL ANY)

# sha256sum's format: "sha256sum -c SHA256SUMS" checks the folder.
set(sums "")
foreach(f ${setup_name} ${zip_name})
  file(SHA256 ${OUT}/${f} hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE ${OUT}/SHA256SUMS "${sums}")
if(sign_define)
  set(signed "signed")
else()
  set(signed "unsigned")
endif()
message(STATUS "release ${VERSION} (${ARCH}, ${signed}) in ${OUT}:\n${sums}")
