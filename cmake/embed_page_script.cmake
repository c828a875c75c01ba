# Writes OUTPUT, a C++ source defining zarvin::listing_page_script(): the
# text of the files in PARTS (";"-separated), one after another, as one raw
# string literal.
# Usage: cmake -DOUTPUT=<file.cpp> -DPARTS=<a.js;b.js> -P embed_page_script.cmake
set(text "")
foreach(part IN LISTS PARTS)
  file(READ ${part} content)
  string(APPEND text "${content}\n")
endforeach()
string(FIND "${text}" ")zarvin_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page script holds the literal's delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${PARTS}; do not edit.\n"
  "#include \"wifi_share/listing_page_script.h\"\n\n"
  "namespace zarvin {\n\n"
  "std::string_view listing_page_script() {\n"
  "  static constexpr std::string_view kScript = R\"zarvin_page(${text})zarvin_page\";\n"
  "  return kScript;\n"
  "}\n\n"
  "}  // namespace zarvin\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
