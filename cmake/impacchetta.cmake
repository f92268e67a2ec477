# Build step: bundles one of the page's four scripts with esbuild, the other three left as imports of their own
# assets. esbuild writes those imports as paths from the output folder to the sources; they become "./name.js",
# since the four scripts are served side by side.
# Usage: cmake -DESBUILD=... -DSORGENTI=<ui folder> -DVOCE=<app|terminale|lingue|accenti> -DUSCITA=<file.js> -P
set(voci app terminale lingue accenti)
set(esterni)
foreach(v IN LISTS voci)
  if(NOT v STREQUAL VOCE)
    list(APPEND esterni --external:${SORGENTI}/${v}.js)
  endif()
endforeach()
execute_process(
  COMMAND ${ESBUILD} ${SORGENTI}/${VOCE}.js --bundle --format=esm --log-level=warning --outfile=${USCITA} ${esterni}
  WORKING_DIRECTORY ${SORGENTI}/..
  RESULT_VARIABLE esito)
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "esbuild failed on ${VOCE}.js")
endif()
file(READ ${USCITA} testo)
string(REGEX REPLACE "from \"[^\"]*/ui/(app|terminale|lingue|accenti)\\.js\"" "from \"./\\1.js\"" testo "${testo}")
file(WRITE ${USCITA} "${testo}")
