# Where the files that the system reads from fixed places are installed: the
# udev rule and the bash completion. The folders come from pkg-config where the
# providing packages are there (udev, bash-completion). A folder under /usr is
# installed relative to CMAKE_INSTALL_PREFIX, so that the packages (prefix /usr)
# put it where the system looks and an install under /usr/local lands in
# /usr/local/lib/udev/rules.d and /usr/local/share/bash-completion, where udev
# and bash-completion look too.
include(GNUInstallDirs)
find_package(PkgConfig QUIET)

function(pellaro_dir_below_usr out path)
  # Debian 12's udev.pc still names /lib/udev: on a merged /usr that is /usr/lib/udev.
  if(path MATCHES "^/usr/(.+)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^/(lib/.+)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

set(udev_dir "/usr/lib/udev")
set(completions_dir "/usr/share/bash-completion/completions")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(pc_udev_dir udev udevdir)
  if(pc_udev_dir)
    set(udev_dir "${pc_udev_dir}")
  endif()
  pkg_get_variable(pc_completions_dir bash-completion completionsdir)
  if(pc_completions_dir)
    set(completions_dir "${pc_completions_dir}")
  endif()
endif()
pellaro_dir_below_usr(udev_dir "${udev_dir}")
pellaro_dir_below_usr(completions_dir "${completions_dir}")
set(PELLARO_UDEV_RULES_DIR "${udev_dir}/rules.d" CACHE STRING
  "Folder of the udev rule (relative: below CMAKE_INSTALL_PREFIX)")
set(PELLARO_BASH_COMPLETION_DIR "${completions_dir}" CACHE STRING
  "Folder of the bash completions (relative: below CMAKE_INSTALL_PREFIX)")
set(PELLARO_UDEV_RULE_NAME "70-pellaro.rules")

# The installed rule as the executables find it: relative to the folder they are
# installed in, so that the check holds for every prefix and for the packages.
if(IS_ABSOLUTE "${PELLARO_UDEV_RULES_DIR}")
  set(PELLARO_INSTALLED_UDEV_RULE "${PELLARO_UDEV_RULES_DIR}/${PELLARO_UDEV_RULE_NAME}")
else()
  file(RELATIVE_PATH PELLARO_INSTALLED_UDEV_RULE "/prefix/${CMAKE_INSTALL_BINDIR}"
    "/prefix/${PELLARO_UDEV_RULES_DIR}/${PELLARO_UDEV_RULE_NAME}")
endif()
