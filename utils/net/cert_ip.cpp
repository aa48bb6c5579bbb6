// The subjectAltName iPAddress match, on the certificate's DER extensions.
#include "utils/net/cert_ip.h"

#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>

#include <cstring>
#include <string>

#include "utils/net/tls_library.h"

namespace zolt {
namespace tls {

address ip_literal(const char* host) {
  address a;
  if (host == nullptr) return a;
  std::string text(host);
  // Brackets come off only when something lies between them, so "[::1]" parses as IPv6 with length
  // 16, while "[]" keeps its brackets and fails both parses.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1)
    a.length = 4;
  else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1)
    a.length = 16;
  return a;
}

namespace {

// GeneralNames ::= SEQUENCE OF GeneralName; iPAddress is [7] IMPLICIT OCTET
// STRING, the address in network byte order.
bool general_names_hold(const library& lib, unsigned char* p, const unsigned char* end,
                        const address& ip) {
  // The GeneralNames sequence must fill the extnValue exactly; bytes after it make the whole list
  // count as no match.
  size_t len = 0;
  if (lib.asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
      p + len != end)
    return false;
  while (p < end) {
    // Each GeneralName's tag is taken as one byte and its length decoded. Only an [7] entry whose
    // length equals the address length and whose bytes are equal is a hit; an IPv4 address never
    // matches a 16-byte entry, and every other kind of name is stepped over by its length.
    const unsigned char tag = *p++;
    if (lib.asn1_get_len(&p, end, &len) != 0) return false;
    if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && len == ip.length &&
        std::memcmp(p, ip.bytes, len) == 0)
      return true;
    p += len;
  }
  return false;
}

}  // namespace

bool names_ip(const mbedtls_x509_crt& crt, const address& ip) {
  // Without raw extensions, or with a host that is a name (length 0), no IP match is possible.
  if (crt.v3_ext.p == nullptr || ip.length == 0) return false;
  const library* loaded = load_library();  // loaded already by the connection that asks
  if (loaded == nullptr) return false;
  const library& lib = *loaded;
  // Extensions ::= SEQUENCE OF Extension
  unsigned char* p = crt.v3_ext.p;
  const unsigned char* const end = crt.v3_ext.p + crt.v3_ext.len;
  size_t len = 0;
  if (lib.asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
    return false;
  const unsigned char* const list_end = p + len;
  while (p < list_end) {
    // Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
    //                          extnValue OCTET STRING }
    if (lib.asn1_get_tag(&p, list_end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
      return false;
    // p already moves past this extension before its contents are read, so a non-SAN extension is
    // skipped whole while q walks inside the current one.
    const unsigned char* const ext_end = p + len;
    unsigned char* q = p;
    p += len;
    size_t oid_len = 0;
    if (lib.asn1_get_tag(&q, ext_end, &oid_len, MBEDTLS_ASN1_OID) != 0) return false;
    const bool is_san = oid_len == MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME) &&
                        std::memcmp(q, MBEDTLS_OID_SUBJECT_ALT_NAME, oid_len) == 0;
    q += oid_len;
    if (!is_san) continue;
    int critical = 0;
    // The critical flag is optional: an unexpected tag means it is absent and q still points at
    // extnValue; any other failure rejects the certificate.
    const int rc = lib.asn1_get_bool(&q, ext_end, &critical);
    if (rc != 0 && rc != MBEDTLS_ERR_ASN1_UNEXPECTED_TAG) return false;
    size_t value_len = 0;
    if (lib.asn1_get_tag(&q, ext_end, &value_len, MBEDTLS_ASN1_OCTET_STRING) != 0 ||
        q + value_len != ext_end)
      return false;
    // Only the first subjectAltName extension is examined, and its result is final.
    return general_names_hold(lib, q, ext_end, ip);
  }
  return false;
}

}  // namespace tls
}  // namespace zolt
