# Writes OUT, the build's version record: the runtime version VERSION, the
# commit and commit time of the source tree SRC ("unknown" outside a git
# checkout or without git) and the builder name BUILDER. Run at every build;
# the header is rewritten only when its text changes, so that an unchanged
# commit rebuilds nothing.
set(commit "unknown")
set(commit_time "unknown")
if(GIT AND EXISTS "${SRC}/.git")
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse --short HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit "${out}")
    execute_process(COMMAND "${GIT}" -C "${SRC}" log -1 --format=%cd "--date=format:%Y-%m-%d %H:%M:%S" HEAD
      OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^[0-9: -]+$")
      set(commit_time "${out}")
    endif()
  endif()
endif()
set(text "// Written by the build from the source tree's git state.\n#pragma once\n#define ZN_RUNTIME_VERSION \"${VERSION}\"\n#define ZN_COMMIT_INFO \"${commit}\"\n#define ZN_COMMIT_TIME \"${commit_time}\"\n#define ZN_BUILDER_NAME \"${BUILDER}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
