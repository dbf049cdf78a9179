# The library's boundary lists, generated from its public headers at build time, so that an
# entry point (or a whole public header) is added by one edit of the header (or of the list of
# public headers in CMakeLists.txt).
#
#   cmake -DPUBLIC_HEADERS="a.h|b.h" -DENTRY_POINT_HEADER=a.h -DOUTPUT_DIR=dir \
#         -P cmake/boundary_lists.cmake
#
# (the headers separated by `|`, as a `;` would split the command line of a build rule).
#
# What is exported, read from each header after its comments and preprocessor lines are
# dropped:
#   C symbols    every declaration that starts with an export macro (ZELVAR_API, or
#                ZELVAR_<WORD>_API such as ZELVAR_FIT_API) outside any namespace: a function
#                `ZELVAR_API void name_(...);` or an object `ZELVAR_API extern struct T name;`.
#                Every export macro in a header must belong to such a declaration or lie inside
#                a namespace; one that does not stops the build, so nothing is skipped silently.
#   C++ symbols  every named namespace a header opens at file scope, as the version-script
#                pattern `extern "C++" { name::*; }` (everything in it, demangled). A public C++
#                header therefore keeps its interface in a namespace of its own (zelvar::api,
#                say); `zelvar` itself or a namespace of the library's layers would export the
#                internals, and stops the build.
#
# Written into OUTPUT_DIR:
#   exports.map               the linker version script: the symbols above global, all else local
#   entry_point_names.txt     the functions of ENTRY_POINT_HEADER, one a line (the entry points)
#   exported_symbols.txt      every C symbol of every public header, one a line
#   exported_namespaces.txt   every exported C++ namespace, one a line

cmake_minimum_required(VERSION 3.25)

foreach(variable PUBLIC_HEADERS ENTRY_POINT_HEADER OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "boundary_lists.cmake: ${variable} is not set")
  endif()
endforeach()

# Namespaces whose export would open the library's internals.
set(internal_namespaces zelvar zelvar::frame zelvar::blas zelvar::kernels zelvar::engine
    zelvar::models zelvar::agglomeration zelvar::utilities zelvar::host)

string(REPLACE "|" ";" PUBLIC_HEADERS "${PUBLIC_HEADERS}")
set(c_symbols)
set(entry_points)
set(namespaces)
foreach(header IN LISTS PUBLIC_HEADERS)
  file(READ "${header}" text)
  # Block comments, line comments, then preprocessor lines (the macros' own definitions).
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\n" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  # `;` separates CMake list elements and brackets suspend the separation: out of the way, as
  # `@` and `|`, before the text is cut into a list.
  string(REPLACE ";" "@" text "${text}")
  string(REGEX REPLACE "[][]" "|" text "${text}")

  string(REGEX MATCHALL "ZELVAR_[A-Z_]*API" markers "${text}")
  list(LENGTH markers marker_count)
  # The header as a stream of namespace openings, exported declarations and braces, so that the
  # depth of every declaration is known.
  string(REGEX MATCHALL
         "namespace [A-Za-z_][A-Za-z0-9_:]* ?{|ZELVAR_[A-Z_]*API [^@{]*[@{]|[{}]"
         tokens "${text}")
  set(frames)  # one entry per open brace: "ns" for a namespace, "-" for anything else
  set(declarations 0)
  foreach(token IN LISTS tokens)
    list(LENGTH frames depth)
    if(token MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_:]*)")
      set(name "${CMAKE_MATCH_1}")
      if(depth EQUAL 0)
        if(name IN_LIST internal_namespaces)
          message(FATAL_ERROR "${header}: namespace ${name} would export the library's "
                              "internals; keep a public interface in a namespace of its own")
        endif()
        list(APPEND namespaces "${name}")
      endif()
      list(APPEND frames ns)
    elseif(token STREQUAL "{")
      list(APPEND frames -)
    elseif(token STREQUAL "}")
      if(depth EQUAL 0)
        message(FATAL_ERROR "${header}: unbalanced braces")
      endif()
      list(POP_BACK frames)
    else()
      math(EXPR declarations "${declarations} + 1")
      string(FIND "${token}" "{" opens)
      if(NOT opens EQUAL -1)
        list(APPEND frames -)  # a class or a definition: its body follows
      endif()
      if("ns" IN_LIST frames)
        continue()  # inside a namespace: covered by its pattern
      endif()
      if(token MATCHES "^ZELVAR_[A-Z_]*API [^(@{]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*) ?\\(")
        set(name "${CMAKE_MATCH_1}")
        if(header STREQUAL ENTRY_POINT_HEADER)
          list(APPEND entry_points "${name}")
        endif()
      elseif(token MATCHES "^ZELVAR_[A-Z_]*API extern [^@{]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) ?(\\|[^@]*)?@$")
        set(name "${CMAKE_MATCH_1}")
      else()
        message(FATAL_ERROR "${header}: an exported declaration outside any namespace that is "
                            "neither a function nor an extern object: ${token}")
      endif()
      list(APPEND c_symbols "${name}")
    endif()
  endforeach()
  if(NOT declarations EQUAL marker_count)
    message(FATAL_ERROR "${header}: ${marker_count} export macros, ${declarations} declarations "
                        "read")
  endif()
endforeach()

foreach(list_name c_symbols namespaces)
  set(unique ${${list_name}})
  list(REMOVE_DUPLICATES unique)
  if(NOT "${unique}" STREQUAL "${${list_name}}")
    message(FATAL_ERROR "boundary_lists.cmake: a name is declared twice among ${list_name}: "
                        "${${list_name}}")
  endif()
endforeach()
if(NOT entry_points)
  message(FATAL_ERROR "${ENTRY_POINT_HEADER}: no entry point read")
endif()

set(map "/* Generated by cmake/boundary_lists.cmake from the public headers; edit those. */\n")
string(APPEND map "{\n  global:\n")
foreach(name IN LISTS c_symbols)
  string(APPEND map "    ${name};\n")
endforeach()
if(namespaces)
  string(APPEND map "    extern \"C++\" {\n")
  foreach(name IN LISTS namespaces)
    string(APPEND map "      ${name}::*;\n")
  endforeach()
  string(APPEND map "    };\n")
endif()
string(APPEND map "  local:\n    *;\n};\n")

function(lines out)
  set(result "")
  foreach(item IN LISTS ARGN)
    string(APPEND result "${item}\n")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(WRITE "${OUTPUT_DIR}/exports.map" "${map}")
lines(text ${entry_points})
file(WRITE "${OUTPUT_DIR}/entry_point_names.txt" "${text}")
lines(text ${c_symbols})
file(WRITE "${OUTPUT_DIR}/exported_symbols.txt" "${text}")
lines(text ${namespaces})
file(WRITE "${OUTPUT_DIR}/exported_namespaces.txt" "${text}")
