# Two Debian packages: pellaro (the command-line tool, the udev rule, its man
# page and bash completion; no Qt) and pellaro-update (the dialog, its desktop
# entry, icons, metainfo and man page; depends on pellaro for the udev rule).
# Built by 'cpack -G DEB' in a build folder, or by the package target, as
# pellaro_<version>_<arch>.deb and pellaro-update_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellaro)
set(CPACK_PACKAGE_VENDOR "Velmor UVC Applications")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT
  "Pellaro Update Tool maintainers <maintainers@users.noreply.c-seed-8d598da8.example>"
  CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(PELLARO_BUILD_GUI)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME pellaro)
set(CPACK_DEBIAN_CLI_DESCRIPTION
"service and firmware update of the Pellaro video-capture bridge
The command-line tool pellaro talks to the vendor HID interface of the Pellaro
USB video-capture bridge (VID 32ED, PID 3200): it reads and writes the device's
registers, IIC peripherals and GPIO pins, reads the firmware version and HDMI
input information, identifies the SPI flash chip, burns a firmware image into
the flash (verified by read-back) and dumps the flash into a file. It also runs
against a simulated device.
.
This package also holds the udev rule that gives the user logged in at the seat
access to the device.")
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/postinst")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME pellaro-update)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "pellaro (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GUI_DESCRIPTION
"service and firmware update dialog for the Pellaro video-capture bridge
The Qt dialog pellaro-update does for a service technician what the
command-line tool pellaro does for scripts: registers, IIC peripherals and GPIO
pins of the Pellaro USB video-capture bridge, its firmware version and HDMI
input information, identification of its SPI flash chip, burning a firmware
image into the flash (whole or by areas, verified by read-back) and dumping the
flash into a file.")

include(CPack)
