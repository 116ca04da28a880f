# Writes the bytes of INPUT as a C++ array into OUTPUT (the self-extractor
# stub that the archive tool carries).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE "${OUTPUT}"
     "// Generated from the self-extractor's program file; do not edit.\n"
     "#include \"archive/sfx_stub_data.h\"\n\n"
     "namespace orrisk {\n\n"
     "const uint8_t kSfxStub[] = {\n${bytes}};\n"
     "const int64_t kSfxStubSize = ${size};\n\n"
     "}  // namespace orrisk\n")
