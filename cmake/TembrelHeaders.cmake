# Which headers a library shows. Every header is included as "folder/file.h";
# a library gets two staged include roots in the build tree holding small
# forwarding headers (each one includes the real file by its absolute path):
#
#   include/public/<target>/<folder>/  the headers named PUBLIC: the library's
#                                      interface, reached by whoever links it
#   include/own/<target>/<folder>/     every header of the library: reached by
#                                      its own sources only
#
# So no target has the source root on its include path, and a header that is
# not public, such as capture/pulsebackend.h, does not resolve anywhere else.
# A test or benchmark that exercises such a header directly says so with
# tembrel_reach_internals(). Headers that a public header includes must be
# public as well.

set(TEMBREL_STAGED_INCLUDE "${PROJECT_BINARY_DIR}/include")

# Writes forwarding headers for `headers` (relative to the current source
# folder) under root/<folder>/ and removes those of headers no longer listed.
function(_tembrel_stage_headers root folder)
    set(wanted)
    foreach(header IN LISTS ARGN)
        set(forward "${root}/${folder}/${header}")
        list(APPEND wanted "${forward}")
        # CONFIGURE rewrites the file only when its text changes, so a new
        # configure run does not rebuild what includes it.
        file(CONFIGURE OUTPUT "${forward}"
             CONTENT "#pragma once\n#include \"${CMAKE_CURRENT_SOURCE_DIR}/${header}\"\n")
    endforeach()
    file(GLOB_RECURSE staged LIST_DIRECTORIES false "${root}/*")
    foreach(forward IN LISTS staged)
        if(NOT forward IN_LIST wanted)
            file(REMOVE "${forward}")
        endif()
    endforeach()
endfunction()

# tembrel_headers(<target> PUBLIC <header>...)
#   Call in the library's folder after add_library; <header> names are
#   relative to that folder. The library's own headers are taken from its
#   SOURCES.
function(tembrel_headers target)
    cmake_parse_arguments(H "" "" "PUBLIC" ${ARGN})
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    get_target_property(sources ${target} SOURCES)
    set(own)
    foreach(source IN LISTS sources)
        if(source MATCHES "\\.h$")
            list(APPEND own "${source}")
        endif()
    endforeach()
    foreach(header IN LISTS H_PUBLIC)
        if(NOT header IN_LIST own)
            message(FATAL_ERROR "${target}: public header ${header} is not among its sources")
        endif()
    endforeach()
    set(public_root "${TEMBREL_STAGED_INCLUDE}/public/${target}")
    set(own_root "${TEMBREL_STAGED_INCLUDE}/own/${target}")
    _tembrel_stage_headers("${public_root}" "${folder}" ${H_PUBLIC})
    _tembrel_stage_headers("${own_root}" "${folder}" ${own})
    target_include_directories(${target} PUBLIC "${public_root}" PRIVATE "${own_root}")
    set_target_properties(${target} PROPERTIES TEMBREL_OWN_INCLUDE "${own_root}")
endfunction()

# tembrel_reach_internals(<target> <library>...)
#   Lets a test or benchmark include every header of the libraries named,
#   for the tests of what they keep to themselves.
function(tembrel_reach_internals target)
    foreach(library IN LISTS ARGN)
        get_target_property(own_root ${library} TEMBREL_OWN_INCLUDE)
        if(NOT own_root)
            message(FATAL_ERROR "${library} stages no headers (tembrel_headers)")
        endif()
        target_include_directories(${target} PRIVATE "${own_root}")
    endforeach()
endfunction()
