# Writes a C++ source that embeds files as byte arrays, served by tavrix::web::asset(name).
# Run at build time: cmake -DOUTPUT=out.cpp -DINPUTS="a.js|b.html" -DQRCODE_JS=qrcode.js -P embed_web_assets.cmake
# Byte arrays rather than string literals: any content and any size compiles on every compiler.
# main.html holds the marker /*@QRCODE_GENERATOR@*/, replaced by the text of QRCODE_JS; the page
# so assembled is also left next to OUTPUT as main.html.
if(NOT OUTPUT)
  message(FATAL_ERROR "embed_web_assets: OUTPUT is not set")
endif()
set(qrMarker "/*@QRCODE_GENERATOR@*/")
string(REPLACE "|" ";" inputs "${INPUTS}")

set(arrays "")
set(entries "")
set(index 0)
foreach(input IN LISTS inputs)
  if(input STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${input}" NAME)
  if(name STREQUAL "main.html")
    if(NOT QRCODE_JS OR NOT EXISTS "${QRCODE_JS}")
      message(FATAL_ERROR "embed_web_assets: QRCODE_JS must name qrcode.js of qrcode-generator")
    endif()
    file(READ "${input}" page)
    file(READ "${QRCODE_JS}" library)
    string(FIND "${page}" "${qrMarker}" markerAt)
    if(markerAt EQUAL -1)
      message(FATAL_ERROR "embed_web_assets: ${input} lacks the marker ${qrMarker}")
    endif()
    string(REPLACE "${qrMarker}" "${library}" page "${page}")
    get_filename_component(outputDir "${OUTPUT}" DIRECTORY)
    set(input "${outputDir}/main.html")
    file(WRITE "${input}" "${page}")
  endif()
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A line break every 16 bytes keeps the generated file readable by tools.
  string(REPEAT "'[^']*'," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconstexpr char kAsset${index}[] = {\n    ${bytes}'\\0'};\n\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from src/web by embed_web_assets.cmake; do not edit.
#include <array>
#include <string_view>
#include <utility>

#include \"web/web_assets.h\"

namespace tavrix::web {

namespace {

${arrays}struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr Entry kAssets[] = {
${entries}    {\"\", std::string_view()},
};

}  // namespace

std::string_view asset(std::string_view fileName) {
  for (const Entry& entry : kAssets) {
    if (!entry.name.empty() && entry.name == fileName) return entry.text;
  }
  return {};
}

}  // namespace tavrix::web
")

# Rewrite only when the content changed, so unchanged assets do not trigger a rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
