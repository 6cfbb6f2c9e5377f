# Writes build_info.cc with the commit and the time of this build. Run by the build (not at
# configure time) so the stamp is fresh; a tree without git history gets "unknown".
# Inputs: TEMPLATE, OUTPUT, SOURCE_DIR, GIT, VESKFS_VERSION, BUILD_HOST.
set(COMMIT_ID "unknown")
if(GIT)
  execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
    OUTPUT_VARIABLE commit
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    set(COMMIT_ID "${commit}")
  endif()
endif()
string(TIMESTAMP BUILD_TIME "%Y-%m-%d:%H:%M:%S")
configure_file("${TEMPLATE}" "${OUTPUT}.tmp" @ONLY)
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
