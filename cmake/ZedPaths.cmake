# The daemon's built-in directories (configuration, log, spool, export, projects, web and
# the two tool directories), fixed at configure time and compiled in through
# generated/config/Paths.h.
#
# A tree configured without an install prefix keeps the classic paths (/etc/ZEDozadoz,
# /var/log/ZEDozadoz, /var/ZEDozadoz/http, ...), which the run script and the tests rely on
# (they name every directory through the environment anyway). A tree configured with
# -DCMAKE_INSTALL_PREFIX=P takes the directories the GNU/Debian conventions give for P, so
# that the installed daemon finds its files without a hand-written configuration:
#
#   prefix /usr:        /etc/ZEDozadoz, /var/log/ZEDozadoz, /var/spool/ZEDozadoz,
#                       /var/lib/ZEDozadoz/{export,projects}, /usr/share/ZEDozadoz/www
#   prefix /usr/local:  /usr/local/etc/ZEDozadoz, /usr/local/var/log/ZEDozadoz, ...
#   prefix /opt/zed:    /etc/opt/zed/ZEDozadoz, /var/opt/zed/log/ZEDozadoz, ...
#
# Each ZED_*_DIR may also be given on the command line (-DZED_SPOOL_DIR=/srv/spool).

# zed_builtin_paths(<prefix> <follow> <out-prefix>): sets <out-prefix>_CONFIG_DIR, _LOG_DIR,
# _SPOOL_DIR, _EXPORT_DIR, _PROJECTS_DIR, _HTTP_DIR, _TOOLS_DIR and _PACKAGE_TOOLS_DIR and
# _BIN_DIR in the caller's scope. <follow> OFF gives the classic paths.
function(zed_builtin_paths prefix follow out)
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(prefix STREQUAL "")
    set(prefix "/")
  endif()
  set(lib "${prefix}/lib")
  if(prefix STREQUAL "/")
    set(lib "/lib")
  endif()
  set(package "${lib}/ZEDozadoz")
  if(NOT follow)
    set(etc "/etc/ZEDozadoz")
    set(log "/var/log/ZEDozadoz")
    set(spool "/var/spool/ZEDozadoz")
    set(export "/var/ZEDozadoz/export")
    set(projects "/var/ZEDozadoz/projects")
    set(http "/var/ZEDozadoz/http")
    set(tools "/var/ZEDozadoz/bin")
    set(bin "/usr/bin")
  else()
    # The same special cases as GNUInstallDirs: /usr keeps /etc and /var, /opt/<name>
    # goes to /etc/opt/<name> and /var/opt/<name>, every other prefix keeps both below it.
    if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
      set(sysconf "/etc")
      set(state "/var")
    elseif(prefix MATCHES "^/opt/")
      set(sysconf "/etc${prefix}")
      set(state "/var${prefix}")
    else()
      set(sysconf "${prefix}/etc")
      set(state "${prefix}/var")
    endif()
    set(data "${prefix}/share")
    if(prefix STREQUAL "/")
      set(data "/usr/share")
    endif()
    set(etc "${sysconf}/ZEDozadoz")
    set(log "${state}/log/ZEDozadoz")
    set(spool "${state}/spool/ZEDozadoz")
    set(export "${state}/lib/ZEDozadoz/export")
    set(projects "${state}/lib/ZEDozadoz/projects")
    set(http "${data}/ZEDozadoz/www")
    # This package ships no copies of cdrecord, cdrdao, mkisofs and readcd: its "internal"
    # programs are the system's.
    set(tools "/usr/bin")
    set(bin "${prefix}/bin")
    if(prefix STREQUAL "/")
      set(bin "/usr/bin")
    endif()
  endif()
  set(${out}_CONFIG_DIR "${etc}" PARENT_SCOPE)
  set(${out}_LOG_DIR "${log}" PARENT_SCOPE)
  set(${out}_SPOOL_DIR "${spool}" PARENT_SCOPE)
  set(${out}_EXPORT_DIR "${export}" PARENT_SCOPE)
  set(${out}_PROJECTS_DIR "${projects}" PARENT_SCOPE)
  set(${out}_HTTP_DIR "${http}" PARENT_SCOPE)
  set(${out}_TOOLS_DIR "${tools}" PARENT_SCOPE)
  set(${out}_PACKAGE_TOOLS_DIR "${package}" PARENT_SCOPE)
  set(${out}_BIN_DIR "${bin}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
include(GNUInstallDirs)

  # Remember whether the prefix was left at CMake's default when this tree was first
  # configured; a prefix given later (a different value in the cache) counts as chosen. A
  # tree configured before this rule existed has a cache but no record: its /usr/local was
  # CMake's choice. -DZED_PATHS_FOLLOW_PREFIX=ON|OFF decides by hand.
  if(NOT DEFINED ZED_DEFAULTED_PREFIX)
    if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
       OR (EXISTS "${CMAKE_BINARY_DIR}/CMakeCache.txt" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
      set(ZED_DEFAULTED_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "install prefix CMake chose by itself")
    endif()
  endif()
  if(DEFINED ZED_PATHS_FOLLOW_PREFIX)
    set(zed_follow ${ZED_PATHS_FOLLOW_PREFIX})
  elseif(DEFINED ZED_DEFAULTED_PREFIX AND ZED_DEFAULTED_PREFIX STREQUAL CMAKE_INSTALL_PREFIX)
    set(zed_follow OFF)
  else()
    set(zed_follow ON)
  endif()

  zed_builtin_paths("${CMAKE_INSTALL_PREFIX}" ${zed_follow} ZED_BUILTIN)
  foreach(dir CONFIG LOG SPOOL EXPORT PROJECTS HTTP TOOLS PACKAGE_TOOLS BIN)
    if(NOT DEFINED ZED_${dir}_DIR)
      set(ZED_${dir}_DIR "${ZED_BUILTIN_${dir}_DIR}")
    endif()
  endforeach()
  set(ZED_PATHS_FOLLOW ${zed_follow})
  if(zed_follow)
    set(zed_how "for the prefix ${CMAKE_INSTALL_PREFIX}")
  else()
    set(zed_how "classic; give -DCMAKE_INSTALL_PREFIX for an installed daemon")
  endif()
  message(STATUS "ZEDozadoz built-in directories (${zed_how}): configuration ${ZED_CONFIG_DIR}, "
                 "log ${ZED_LOG_DIR}, spool ${ZED_SPOOL_DIR}, web ${ZED_HTTP_DIR}, "
                 "package programs ${ZED_PACKAGE_TOOLS_DIR}")
endif()
