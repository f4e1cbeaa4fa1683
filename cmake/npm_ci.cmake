# Runs `npm ci` in DIR unless its node_modules were installed from the same
# package-lock.json already (several build folders share one frontend/).
set(lock ${DIR}/package-lock.json)
set(marker ${DIR}/node_modules/.rux-installed-lock.json)
if(EXISTS ${marker})
  file(SHA256 ${lock} want)
  file(SHA256 ${marker} have)
  if(want STREQUAL have)
    return()
  endif()
endif()
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR} (status ${status})")
endif()
file(COPY_FILE ${lock} ${marker})
