# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<function> -P EmbedDocument.cmake
#
# Writes a C++ source that compiles the bytes of INPUT into the program, read
# through `vyr::server::embedded_documents::NAME()` (game_data/embedded_documents.hpp).
# The bytes are written as a hexadecimal array, so any content survives.
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line keeps the generated file readable in a diff.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by cmake/EmbedDocument.cmake; do not edit.
#include \"game_data/embedded_documents.hpp\"

namespace vyr::server::embedded_documents {
namespace {
// ${size} bytes, plus one so that an empty document still makes an array.
constexpr unsigned char bytes[] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${NAME}() { return {reinterpret_cast<const char*>(bytes), ${size}}; }

}  // namespace vyr::server::embedded_documents
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
