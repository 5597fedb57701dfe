# Turns a PEM bundle into a C++ source holding its bytes: cmake -DIN=<pem> -DOUT=<cc> -P <this>.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# The bundle is only read with --override-os-certs. It fills whole 64 KB blocks of its own, so that
# the kernel, which maps a file's pages 64 KB at a time around each one touched, never makes it
# resident for the data beside it.
math(EXPR padded "(${size} + 1 + 65535) / 65536 * 65536")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include \"xnet/roots.h\"\n\n"
  "namespace qn::xnet {\nnamespace {\n"
  "alignas(65536) const unsigned char kBundle[${padded}] = {\n${bytes}0};\n"
  "}  // namespace\n\n"
  "std::string_view EmbeddedRootsPEM() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kBundle), ${size});\n}\n\n"
  "}  // namespace qn::xnet\n")
file(RENAME "${OUT}.tmp" "${OUT}")
