# cmake -DCERT_DIR=<folder of *.crt> -DOUT=<file.cpp> -P EmbedRootCertificates.cmake
# Writes the PEM certificates of the folder, in name order, into one C++ source, so the
# program trusts exactly this set whatever the machine it runs on holds.

file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "No root certificates in ${CERT_DIR} (install ca-certificates)")
endif()

set(pem "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" text)
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "Not a PEM certificate: ${cert}")
  endif()
  if(text MATCHES "\\)pem\"")
    message(FATAL_ERROR "Unexpected text in ${cert}")
  endif()
  string(APPEND pem "${text}\n")
endforeach()

file(WRITE "${OUT}.tmp"
  "// Generated from ${CERT_DIR} (${count} certificates); do not edit.\n"
  "#include \"api/http/root_certificates.hpp\"\n\n"
  "namespace ovik::http {\n\n"
  "std::string_view public_root_certificates() {\n"
  "  static constexpr char pem[] = R\"pem(${pem})pem\";\n"
  "  return {pem, sizeof pem - 1};\n"
  "}\n\n"
  "}  // namespace ovik::http\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
