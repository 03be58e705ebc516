# Runs the constant-time check program under valgrind's memcheck and fails
# when memcheck reports anything: a branch, conditional move or address that
# depends on a secret, or a wrong result. The reports are counted by kind.
#   cmake -DVALGRIND=... -DPROGRAM=... [-DARGS=...] [-DREPORTED_FOR=load;branch] -P run_memcheck.cmake
# With REPORTED_FOR (the negative control, a WILL_FAIL test), a run counts
# as reported only when memcheck names every one of those kinds; a report
# for other reasons, or none, ends this script without error, so that the
# control's test fails.
set(kinds load branch)
set(load_text "Use of uninitialised value of size")
set(branch_text "Conditional jump or move depends on uninitialised value")

execute_process(
  COMMAND ${VALGRIND} -q --tool=memcheck --error-exitcode=1 --track-origins=yes --child-silent-after-fork=no
          ${PROGRAM} ${ARGS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
# The stack lines of each report are long and add nothing to a summary.
string(REGEX REPLACE "==[0-9]+==  +(at|by) [^\n]*\n" "" shown "${err}")
message("${shown}")

set(counts "")
set(seen "")
foreach(kind ${kinds})
  string(REGEX MATCHALL "${${kind}_text}" hits "${err}")
  list(LENGTH hits n)
  string(APPEND counts " ${kind}=${n}")
  if(n GREATER 0)
    list(APPEND seen ${kind})
  endif()
endforeach()
string(REGEX MATCH "skipped[^\n]*" skipped "${out}")
if(skipped)
  message("note: valgrind cannot run the instructions of the skipped engines; they are not checked here")
endif()

set(reported FALSE)
if(NOT rc EQUAL 0 OR err MATCHES "uninitialised" OR out MATCHES "(^|\n)REPORTED")
  set(reported TRUE)
endif()
if(DEFINED REPORTED_FOR)
  foreach(kind ${REPORTED_FOR})
    if(NOT kind IN_LIST seen)
      message("not reported for the expected reasons (${REPORTED_FOR}): exit ${rc},${counts}")
      return()
    endif()
  endforeach()
endif()
if(reported)
  message(FATAL_ERROR "memcheck reported secret-dependent branches or addresses, or a wrong result: exit ${rc},${counts}")
endif()
message("no report: exit ${rc},${counts}")
