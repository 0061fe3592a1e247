# kox_program(<target> <sources>...)
#
# A deliverable runs on boxes that may lack libstdc++ and have an old C
# library. Two ways to link it:
# - with the compiler's own C library (the default): the C++ runtime and
#   libgcc are linked in statically, so libc.so.6 is the only NEEDED entry;
# - with KOX_MUSL_TRIPLET set (for example arm-linux-musleabi): fully static
#   against Debian's musl for that triplet, so the program needs no C library
#   on the box at all. musl comes without a C++ runtime; the programs use no
#   exceptions, RTTI or iostreams, so the compiler's libstdc++ headers and,
#   for the odd helper, its static libstdc++ are enough.
# Exceptions and RTTI are off (the programs use neither), and unused
# sections are dropped to keep the binaries small.

set(KOX_MUSL_TRIPLET "" CACHE STRING
    "Link the programs statically against musl for this Debian triplet (e.g. arm-linux-musleabi); empty: the compiler's C library")

if(KOX_MUSL_TRIPLET)
  if(KOX_SANITIZE)
    message(FATAL_ERROR "KOX_MUSL_TRIPLET and KOX_SANITIZE cannot be combined")
  endif()
  set(_musl_lib /usr/lib/${KOX_MUSL_TRIPLET})
  set(_musl_include /usr/include/${KOX_MUSL_TRIPLET})
  if(NOT EXISTS ${_musl_lib}/libc.a OR NOT EXISTS ${_musl_include}/stdio.h)
    message(FATAL_ERROR "musl for ${KOX_MUSL_TRIPLET} not found in ${_musl_lib} and ${_musl_include}; "
                        "install musl-dev for the target architecture")
  endif()
  # Asking the compiler where its own files are is no run of a target program.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                  OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_gcc_dir ${_libgcc} DIRECTORY)
  set(KOX_MUSL_COMPILE_OPTIONS -nostdinc)
  # libstdc++'s headers first: they include_next the C library's.
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "c\\+\\+")
      list(APPEND KOX_MUSL_COMPILE_OPTIONS "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  # SHELL: keeps CMake from merging the repeated -isystem words.
  list(APPEND KOX_MUSL_COMPILE_OPTIONS "SHELL:-isystem ${_musl_include}"
       "SHELL:-isystem ${_gcc_dir}/include" "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/musl-cxx.h")
  set(KOX_MUSL_START_FILES ${_musl_lib}/crt1.o ${_musl_lib}/crti.o ${_gcc_dir}/crtbeginT.o)
  set(KOX_MUSL_LIBRARIES -Wl,--start-group ${_gcc_dir}/libstdc++.a ${_gcc_dir}/libgcc.a
      ${_gcc_dir}/libgcc_eh.a ${_musl_lib}/libc.a -Wl,--end-group
      ${_gcc_dir}/crtend.o ${_musl_lib}/crtn.o)
endif()

# The compile options of a deliverable, for its sources wherever they are
# compiled (a program, an object library of its core).
function(kox_program_compile_options target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
                         -ffunction-sections -fdata-sections)
  if(KOX_MUSL_TRIPLET AND NOT KOX_SANITIZE)
    target_compile_options(${target} PRIVATE ${KOX_MUSL_COMPILE_OPTIONS})
  endif()
endfunction()

# The compile and link options of a deliverable, also for copies of one that
# the tests use.
function(kox_program_options target)
  kox_program_compile_options(${target})
  if(KOX_SANITIZE)
    return()
  endif()
  if(KOX_MUSL_TRIPLET)
    target_link_options(${target} PRIVATE -static -nostdlib ${KOX_MUSL_START_FILES}
                        -Wl,--gc-sections)
    target_link_libraries(${target} PRIVATE ${KOX_MUSL_LIBRARIES})
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        -Wl,--as-needed -Wl,--gc-sections)
  endif()
endfunction()

function(kox_program target)
  add_executable(${target} ${ARGN})
  kox_program_options(${target})
  install(TARGETS ${target} RUNTIME DESTINATION ${KOX_BINDIR})
  set_property(GLOBAL APPEND PROPERTY KOX_DELIVERABLES ${target})
endfunction()

# kox_test_copy(<target> <output name> <object libraries>...)
#
# The copy of a deliverable that the tests drive: the same objects and
# options, but neither installed nor registered for the libc-only check.
function(kox_test_copy target output)
  add_executable(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  target_link_libraries(${target} PRIVATE ${ARGN})
  kox_program_options(${target})
endfunction()

# kox_core(<name> [TESTED] SOURCES <sources>...)
#
# A program's sources, written once and compiled once into the OBJECT
# library <name> with the options of the deliverables; the program and its
# test copy link it. TESTED: the unit tests and the fuzz targets link it too,
# as <name>_for_tests: the same library, unless the programs are linked
# against musl, whose objects a test binary (built against the compiler's C
# library, for GoogleTest) cannot take; then the same sources once more with
# the tests' options.
function(kox_core name)
  cmake_parse_arguments(PARSE_ARGV 1 core "TESTED" "" "SOURCES")
  add_library(${name} OBJECT ${core_SOURCES})
  kox_program_compile_options(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT core_TESTED)
    return()
  endif()
  if(KOX_MUSL_TRIPLET AND NOT KOX_SANITIZE)
    add_library(${name}_for_tests OBJECT ${core_SOURCES})
    target_include_directories(${name}_for_tests PUBLIC ${PROJECT_SOURCE_DIR}
                               ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_library(${name}_for_tests ALIAS ${name})
  endif()
endfunction()

# kox_paths(<name> <root> [PROGRAM])
#
# protocol/paths.cc compiled for one root, as the OBJECT library <name>;
# PROGRAM: with the options of the deliverables, for a program or its test
# copy (otherwise for a unit test or a fuzz target).
function(kox_paths name root)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/protocol/paths.cc)
  target_compile_definitions(${name} PRIVATE KX_ROOT="${root}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if("PROGRAM" IN_LIST ARGN)
    kox_program_compile_options(${name})
  endif()
endfunction()
