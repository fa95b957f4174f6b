# Writes a C++ source that embeds files as byte arrays, served by tavrix::web::asset(name).
# Run at build time: cmake -DOUTPUT=out.cpp -DINPUTS="a.js|b.html" -P embed_web_assets.cmake
# Byte arrays rather than string literals: any content and any size compiles on every compiler.
if(NOT OUTPUT)
  message(FATAL_ERROR "embed_web_assets: OUTPUT is not set")
endif()
string(REPLACE "|" ";" inputs "${INPUTS}")

set(arrays "")
set(entries "")
set(index 0)
foreach(input IN LISTS inputs)
  if(input STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${input}" NAME)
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
