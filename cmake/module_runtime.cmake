# Writes what a program that loads rux-net.so and rux-archive.so needs at
# its link when it carries the C++ runtime (libstdc++) inside itself:
# - OUT_LIST, a dynamic list: the symbols of cmake/io_module_exports.list
#   (EXPORTS) and every libstdc++ symbol the modules leave undefined, which
#   the program exports so that the modules use its one copy of the runtime;
# - OUT_OPTIONS, a response file of -Wl,--undefined=SYMBOL options for those
#   runtime symbols, so that the program takes each one from libstdc++.a even
#   when its own code does not call it.
# Run as: cmake -DNM=... -DLIBSTDCXX=libstdc++.so -DMODULES=a.so;b.so
#   -DEXPORTS=cmake/io_module_exports.list -DOUT_LIST=... -DOUT_OPTIONS=... -P
cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBSTDCXX MODULES EXPORTS OUT_LIST OUT_OPTIONS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "module_runtime.cmake: ${var} is not set")
  endif()
endforeach()

function(dynamic_symbols out)
  execute_process(COMMAND ${NM} -D ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "module_runtime.cmake: ${NM} -D ${ARGN} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names)
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME@VERSION" or "         TYPE NAME"
    if(line MATCHES "^[0-9a-f ]+ [A-Za-z] ([^@ ]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

dynamic_symbols(runtime --defined-only ${LIBSTDCXX})
dynamic_symbols(wanted --undefined-only ${MODULES})
list(REMOVE_DUPLICATES wanted)
set(needed)
foreach(name IN LISTS wanted)
  if(name IN_LIST runtime)
    list(APPEND needed ${name})
  endif()
endforeach()
list(SORT needed)
if(NOT needed)
  message(FATAL_ERROR "module_runtime.cmake: the modules ${MODULES} use nothing of ${LIBSTDCXX}: "
                      "are they linked against it?")
endif()

file(READ ${EXPORTS} exports)
string(FIND "${exports}" "};" end REVERSE)
string(SUBSTRING "${exports}" 0 ${end} head)
set(list_text "${head}  /* The C++ runtime symbols the modules use (cmake/module_runtime.cmake). */\n")
set(options_text "")
foreach(name IN LISTS needed)
  string(APPEND list_text "  ${name};\n")
  string(APPEND options_text "-Wl,--undefined=${name}\n")
endforeach()
string(APPEND list_text "};\n")
file(WRITE ${OUT_LIST}.new "${list_text}")
file(WRITE ${OUT_OPTIONS}.new "${options_text}")
# Unchanged files keep their time, so the program is not linked again.
file(COPY_FILE ${OUT_LIST}.new ${OUT_LIST} ONLY_IF_DIFFERENT)
file(COPY_FILE ${OUT_OPTIONS}.new ${OUT_OPTIONS} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_LIST}.new ${OUT_OPTIONS}.new)
