# Fails when BINARY names libcurl or a TLS library among the libraries the
# dynamic linker loads with it: they are opened by the first request
# (src/net/curl_api.hpp), not at start. libgit2's own mbedTLS is known.
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" needed "${dynamic}")
foreach(entry ${needed})
  if(entry MATCHES "libcurl|libssl|libgnutls")
    message(FATAL_ERROR "${BINARY} loads ${entry} at start")
  endif()
endforeach()
list(LENGTH needed count)
if(count EQUAL 0)
  message(FATAL_ERROR "no NEEDED entries read from ${BINARY}")
endif()
