# GCC's build: the standard headers that the libraries use most, precompiled
# once and taken by every library of C++ alone. GCC parses them in well over
# a second per unit and loads them precompiled in a fraction of that. The
# clang build compiles its libraries without it: that build's units are the
# ones that show a source builds with nothing before it (the alone check,
# scripts/check_alone.py, leaves those sources to it), whatever GCC's batches
# hold. A library compiled with other flags than the header was
# made with (another position-independence or language level) gets the
# header parsed, as without it; -Winvalid-pch says so.
# Included last by the top-level CMakeLists.txt, once every target is known.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()

add_library(tulvane_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
tulvane_std_pch(tulvane_lib_pch)

# The libraries of the whole tree whose sources are all C++ and that have no
# precompiled header of their own (tulvane_all_folders: cmake/UnityAlone.cmake,
# included before this file).
tulvane_all_folders(${CMAKE_SOURCE_DIR} folders)
set(libs "")
foreach(dir IN LISTS folders)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(SHARED|STATIC|MODULE|OBJECT)_LIBRARY$" OR t STREQUAL "tulvane_lib_pch")
        continue()
      endif()
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(own OR reused)
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      set(cxx FALSE)
      set(other FALSE)
      foreach(s IN LISTS sources)
        if(s MATCHES "\\.(cpp|cc|cxx)$")
          set(cxx TRUE)
        elseif(s MATCHES "\\.c$" OR (s MATCHES "^\\$<" AND NOT s MATCHES "^\\$<TARGET_OBJECTS:"))
          set(other TRUE)
        endif()
      endforeach()
      if(cxx AND NOT other)
        list(APPEND libs ${t})
      endif()
    endforeach()
endforeach()
foreach(t IN LISTS libs)
  target_precompile_headers(${t} REUSE_FROM tulvane_lib_pch)
endforeach()
