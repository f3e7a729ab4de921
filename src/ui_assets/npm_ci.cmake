# Runs `npm ci` in ui/ when node_modules is missing or was installed from another lockfile.
# cmake -DUI_DIR=... -DSTAMP=... -P npm_ci.cmake
file(SHA256 "${UI_DIR}/package-lock.json" lock_hash)
set(marker "${UI_DIR}/node_modules/.kelvora-lock-sha256")
set(have "")
if(EXISTS "${marker}")
  file(READ "${marker}" have)
endif()
if(NOT have STREQUAL lock_hash)
  find_program(NPM npm REQUIRED)
  message(STATUS "ui: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  file(WRITE "${marker}" "${lock_hash}")
endif()
file(TOUCH "${STAMP}")
