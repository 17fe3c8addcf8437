# Lists the symbols that a part linked alone left undefined (ELF, linked with them ignored), one
# linker option --require-defined=SYMBOL a line in OUT: for the install part of a resident
# program, what the link of its resident image must keep, visible.
# Usage: cmake -DNM=nm -DELF=file -DOUT=file -P this

execute_process(COMMAND ${NM} --undefined-only ${ELF} OUTPUT_VARIABLE listing
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${ELF}")
endif()
string(REGEX MATCHALL "U [^\n]+" undefined "${listing}")
set(options "")
foreach(entry ${undefined})
  string(SUBSTRING "${entry}" 2 -1 symbol)
  string(APPEND options "--require-defined=${symbol}\n")
endforeach()
file(WRITE ${OUT} "${options}")
