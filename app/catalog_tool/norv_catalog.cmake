# Build-time handling of the translation catalogs.
#
# norv_add_catalog(<target> NAME <catalog> NAMESPACE <c++ namespace> DIR <folder of <code>.json>
#                  OUTPUT_NAME <file stem> [NO_PLURALS] [COUNTED <file.json>] [DEFINES NAME=VALUE...])
# runs norv_catalog_tool on the seven dictionaries of DIR: it fails the build when a dictionary misses a key,
# has a surplus one, changes the placeholders of the Chinese text or has the wrong number of plural forms,
# and otherwise writes <OUTPUT_NAME>.h/.cpp with every text compiled in, which are added to <target>.
# COUNTED names, for plural texts without {count}, the placeholder whose number chooses the form.
# @NAME@ in a text is replaced by the value given in DEFINES (service hosts chosen at configure time).

function(norv_add_catalog target)
  cmake_parse_arguments(ARG "NO_PLURALS" "NAME;NAMESPACE;DIR;OUTPUT_NAME;COUNTED" "DEFINES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(header ${out_dir}/${ARG_OUTPUT_NAME}.h)
  set(source ${out_dir}/${ARG_OUTPUT_NAME}.cpp)
  set(inputs)
  set(files)
  # Chinese first: it is the reference the others are checked against.
  foreach(code zh en ja fr de es ru)
    list(APPEND inputs ${code}=${ARG_DIR}/${code}.json)
    list(APPEND files ${ARG_DIR}/${code}.json)
  endforeach()
  set(options)
  if(ARG_NO_PLURALS)
    list(APPEND options --no-plurals)
  endif()
  if(ARG_COUNTED)
    list(APPEND options --counted ${ARG_COUNTED})
    list(APPEND files ${ARG_COUNTED})
  endif()
  foreach(define ${ARG_DEFINES})
    list(APPEND options --define ${define})
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND norv_catalog_tool --name ${ARG_NAME} ${options} --namespace ${ARG_NAMESPACE}
            --header ${header} --source ${source} ${inputs}
    DEPENDS norv_catalog_tool ${files}
    COMMENT "Checking and compiling the ${ARG_NAME} catalog"
    VERBATIM)
  target_sources(${target} PRIVATE ${header} ${source})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()

# norv_url_host(<out> <url>): the host of an origin or URL, port included, without scheme and path.
function(norv_url_host out url)
  string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://" "" host "${url}")
  string(REGEX REPLACE "[/?#].*$" "" host "${host}")
  set(${out} "${host}" PARENT_SCOPE)
endfunction()
