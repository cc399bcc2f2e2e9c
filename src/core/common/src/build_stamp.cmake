# Writes the build stamp source (TEMPLATE -> OUTPUT) with the time of this
# build and the commit of SOURCE_DIR. The file is only rewritten when its
# text changes. Honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP STAMP_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
set(STAMP_HASH "")
set(STAMP_DESCRIBE "unknown")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _hash_result)
  if(_hash_result EQUAL 0 AND _hash MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_hash}" 0 8 STAMP_HASH)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --tags
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE _describe OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _describe_result)
  if(_describe_result EQUAL 0 AND _describe)
    set(STAMP_DESCRIBE "${_describe}")
  endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
