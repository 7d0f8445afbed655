# Fails when a program exports JUCE symbols dynamically: a plugin loaded into
# the program must bind to its own copy of JUCE, never to the program's.
# -DNM=<nm> -DPROGRAMS=<path;path>
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${NM} -D --defined-only ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${program}")
  endif()
  string(REGEX MATCHALL "[^\n]*juce[^\n]*" exported "${symbols}")
  if(exported)
    list(LENGTH exported count)
    message(FATAL_ERROR "${program} exports ${count} JUCE symbols, e.g. ${exported}")
  endif()
endforeach()
