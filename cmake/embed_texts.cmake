# Embeds text files into a C++ source as byte arrays, read at configure time
# (and again whenever one of them changes).
# embed_texts(OUT <file.cpp> FUNCTION <qualified name> FILES <f>...)
# generates: std::optional<std::string_view> <name>(std::string_view file_name)
function(embed_texts)
  cmake_parse_arguments(E "" "OUT;FUNCTION" "FILES" ${ARGN})
  set(body "")
  set(lookup "")
  set(i 0)
  foreach(f IN LISTS E_FILES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(READ ${f} hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    get_filename_component(name ${f} NAME)
    string(APPEND body "const char k${i}[] = {${bytes} 0};\n")
    string(APPEND lookup "    if (file_name == \"${name}\") return std::string_view(k${i}, ${size});\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${E_FUNCTION}")
  set(ns ${CMAKE_MATCH_1})
  set(fn ${CMAKE_MATCH_2})
  file(WRITE ${E_OUT}.tmp "// Generated from text files; do not edit.
#include <optional>
#include <string_view>

namespace ${ns} {
namespace {
${body}}  // namespace

std::optional<std::string_view> ${fn}(std::string_view file_name) {
${lookup}    return std::nullopt;
}

}  // namespace ${ns}
")
  # Rewritten only when changed, so a configure does not rebuild it.
  file(COPY_FILE ${E_OUT}.tmp ${E_OUT} ONLY_IF_DIFFERENT)
endfunction()
