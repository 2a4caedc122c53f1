# cmake -DCERT_DIR=<folder of *.crt> -DOUT=<file.cpp> -P EmbedRootCertificates.cmake
# Writes the PEM certificates of the folder, in name order and each followed by a line
# break, into one C++ source, so the program trusts exactly this set whatever the
# machine it runs on holds.
#
# The text goes in as a byte array: a string literal of over 200 KB is more than C++
# compilers are required to take (clang warns under -Wpedantic), and a constant array
# stays in read-only data with nothing to join at start-up.

file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "No root certificates in ${CERT_DIR} (install ca-certificates)")
endif()

set(hex "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" text)
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "Not a PEM certificate: ${cert}")
  endif()
  file(READ "${cert}" bytes HEX)
  string(APPEND hex "${bytes}0a")
endforeach()

# 32 bytes to a line, each byte in hex.
string(REPEAT "." 64 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")

file(WRITE "${OUT}.tmp"
  "// Generated from ${CERT_DIR} (${count} certificates); do not edit.\n"
  "#include \"api/http/root_certificates.hpp\"\n\n"
  "namespace ovik::http {\n\n"
  "std::string_view public_root_certificates() {\n"
  "  // The text, then a NUL that the view leaves out.\n"
  "  static constexpr unsigned char pem[] = {\n${hex}0};\n"
  "  return {reinterpret_cast<const char*>(pem), sizeof pem - 1};\n"
  "}\n\n"
  "}  // namespace ovik::http\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
