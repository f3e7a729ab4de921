# Writes the text table (ui/strings.json) as a C++ string: cmake -DIN=... -DOUT=... -P embed_strings.cmake
file(READ "${IN}" content)
if(content MATCHES "\\)kelvora_strings\"")
  message(FATAL_ERROR "strings.json holds the raw string's end marker")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ui/strings.json; do not edit.\nnamespace kelvora::app::generated {\nextern const char* const kStringsJson;\nconst char* const kStringsJson = R\"kelvora_strings(${content})kelvora_strings\";\n}  // namespace kelvora::app::generated\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
