# Writes a C++ source that holds the bytes of a file.
#   cmake -DINPUT=file -DOUTPUT=out.cc -DNAMESPACE=ns -DSYMBOL=name -P EmbedFile.cmake
# defines  std::string_view ns::name()  returning the file's exact bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
const char kBytes[] = {${bytes} 0};
}  // namespace
std::string_view ${SYMBOL}() { return std::string_view(kBytes, ${size}); }
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
