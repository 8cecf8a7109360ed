# Bundles ES modules into the plain scripts that ship, with Debian's esbuild:
# one immediately run function per output file, not minified, so a line in a
# diagnostic still reads. An import that names a missing file or a missing
# export fails the build.
find_program(KELO_ESBUILD esbuild REQUIRED)

# kelo_esbuild_bundle(OUTPUT out.js ENTRY src/main.js DEPENDS files... [DEFINES NAME=value...])
# Adds the custom command that writes OUTPUT from ENTRY; DEPENDS lists every
# source the bundle may read (a glob of the source folder). DEFINES replace a
# global name by a JavaScript value (a text in double quotes) at bundle time.
function(kelo_esbuild_bundle)
  cmake_parse_arguments(PARSE_ARGV 0 b "" "OUTPUT;ENTRY" "DEPENDS;DEFINES")
  list(TRANSFORM b_DEFINES PREPEND "--define:")
  add_custom_command(
    OUTPUT ${b_OUTPUT}
    COMMAND ${KELO_ESBUILD} ${b_ENTRY} --bundle --format=iife --charset=utf8 ${b_DEFINES}
            --target=es2020 "--banner:js=\"use strict\";" --log-level=warning --outfile=${b_OUTPUT}
    DEPENDS ${b_ENTRY} ${b_DEPENDS}
    COMMENT "Bundling ${b_OUTPUT}"
    VERBATIM)
endfunction()
