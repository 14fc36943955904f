# The Debian package of the command line, built with `cpack -G DEB` in the
# native build folder (scripts/checks/72-cli.sh builds and checks it).
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lormix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "LORMIX")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for TQ410 devices over an FT232R USB adapter")
# The long description in lines Debian's checks take (under 80 columns).
set(CPACK_PACKAGE_DESCRIPTION
    "lormix writes the firmware release it carries into TQ410 field devices
through an FT232R USB adapter, from a terminal or a script, with exit codes
for each outcome. lormix --simulate runs it against simulated devices.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LORMIX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# libftdi1-2, libodbc2 (forward), libstdc++ and libc, as dpkg-shlibdeps finds them;
# the database's own ODBC driver is the factory's choice (docs/central-records.md).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
