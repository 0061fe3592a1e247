# kox_program(<target> <sources>...)
#
# A deliverable runs on boxes that may lack libstdc++: the C++ runtime and
# libgcc are linked in statically, so libc.so.6 is the only NEEDED entry.
# Exceptions and RTTI are off (the programs use neither), and unused
# sections are dropped to keep the binaries small.
function(kox_program target)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
                         -ffunction-sections -fdata-sections)
  if(NOT KOX_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        -Wl,--as-needed -Wl,--gc-sections)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${KOX_BINDIR})
  set_property(GLOBAL APPEND PROPERTY KOX_DELIVERABLES ${target})
endfunction()
