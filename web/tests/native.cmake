# Checks that the native programs the web tests compare with are there: the release preset's,
# which `cmake --workflow --preset release` builds. Builds nothing. Run with -DNATIVE_BIN=<folder>.
foreach(program blokjoin brontal-romtest quendrell-romtest make-samples blokrec line_bridge)
  if(NOT EXISTS ${NATIVE_BIN}/${program})
    message(FATAL_ERROR "${NATIVE_BIN}/${program} is missing: the web tests compare every run "
                        "with the native programs; build them first with "
                        "`cmake --workflow --preset release`.")
  endif()
endforeach()
