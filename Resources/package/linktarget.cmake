# What a link installed at <prefix>/<name> holds to reach <target>: a path relative to
# the link when the target lies under the prefix too, else the target itself.
function(dereriv_link_target out prefix name target)
  cmake_path(SET prefix NORMALIZE "${prefix}/")
  cmake_path(IS_PREFIX prefix "${target}" NORMALIZE under)
  if(under)
    cmake_path(GET name PARENT_PATH directory)
    file(RELATIVE_PATH value "${prefix}${directory}" "${target}")
  else()
    set(value "${target}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The configuration directory for an installation into <prefix>, as GNUInstallDirs has
# it: /etc for the prefixes / and /usr, /etc/opt/<name> for /opt/<name>, <prefix>/etc
# otherwise; a sysconfdir given as an absolute path is taken as it is.
function(dereriv_sysconf_dir out prefix sysconfdir)
  cmake_path(SET prefix NORMALIZE "${prefix}")
  string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
  if(IS_ABSOLUTE "${sysconfdir}")
    set(value "${sysconfdir}")
  elseif(prefix STREQUAL "/" OR prefix STREQUAL "/usr")
    set(value "/${sysconfdir}")
  elseif(prefix MATCHES "^/opt/(.+)$")
    set(value "/${sysconfdir}/opt/${CMAKE_MATCH_1}")
  else()
    set(value "${prefix}/${sysconfdir}")
  endif()
  cmake_path(SET value NORMALIZE "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
