# Writes the page's files and the API's description into a header of string
# constants, so that the tool serves them from its own binary:
# cmake -DOUTPUT=... -DHTML=... -DCSS=... -DJS=... -DOPENAPI=... -P
set(content "// Generated from src/serve/web and src/serve/openapi.json at build time: edit those.\n#pragma once\n\n#include <string_view>\n\nnamespace quorvelin::serve {\n")
foreach(pair "PAGE_HTML;${HTML}" "PAGE_CSS;${CSS}" "PAGE_JS;${JS}" "OPENAPI_JSON;${OPENAPI}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${file}" text)
  string(FIND "${text}" ")quorvelin_page\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the end marker of the raw string it is embedded in")
  endif()
  string(APPEND content "inline constexpr std::string_view ${name} = R\"quorvelin_page(${text})quorvelin_page\";\n")
endforeach()
string(APPEND content "\n}  // namespace quorvelin::serve\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
