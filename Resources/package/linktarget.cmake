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
