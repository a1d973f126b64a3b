# Checks the page's files before they are built into a package: hls.js is
# the very file dist/hls.js.lock names (its SHA-256), and the page with its
# scripts weighs at most 600 KB. Run with -DSOURCE=the source tree.
set(limit 614400)
file(STRINGS "${SOURCE}/dist/hls.js.lock" lock REGEX "^sha256 ")
string(REGEX REPLACE "^sha256 ([0-9a-f]+) .*" "\\1" expected "${lock}")
if(NOT expected MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "check-page: no 'sha256 HASH FILE' line in dist/hls.js.lock")
endif()
file(SHA256 "${SOURCE}/dist/page/hls.light.min.js" actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "check-page: dist/page/hls.light.min.js has SHA-256 ${actual}, not the ${expected} "
    "that dist/hls.js.lock names: the file was changed; scripts/update-hls-js fetches it again")
endif()
set(total 0)
foreach(name index.html page.css page.js hls.light.min.js)
  file(SIZE "${SOURCE}/dist/page/${name}" size)
  math(EXPR total "${total} + ${size}")
endforeach()
if(total GREATER limit)
  message(FATAL_ERROR "check-page: the page and its scripts weigh ${total} bytes, over ${limit}")
endif()
