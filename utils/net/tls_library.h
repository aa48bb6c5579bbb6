// The TLS library, loaded on the first TLS connection rather than at the
// daemon's start: the daemon seldom makes one (the messaging client's HTTPS),
// and a library mapped and relocated at start costs every board its pages
// for the daemon's whole life. Loaded once, kept for good; the system's own
// shared objects, so its security updates reach the daemon without a rebuild.
#pragma once

#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

namespace zolt::tls {

// The library's functions the client calls, by their names less "mbedtls_".
struct library {
#define ZOLT_TLS_FUNCTIONS(X)                                                             \
  X(asn1_get_bool) X(asn1_get_len) X(asn1_get_tag) X(ctr_drbg_free) X(ctr_drbg_init)      \
  X(ctr_drbg_random) X(ctr_drbg_seed) X(entropy_free) X(entropy_func) X(entropy_init)     \
  X(net_free) X(net_init) X(net_recv) X(net_recv_timeout) X(net_send)                     \
  X(ssl_conf_authmode) X(ssl_conf_ca_chain) X(ssl_conf_dbg) X(ssl_conf_read_timeout)      \
  X(ssl_conf_rng) X(ssl_config_defaults) X(ssl_config_free) X(ssl_config_init)            \
  X(ssl_free) X(ssl_get_verify_result) X(ssl_handshake) X(ssl_init) X(ssl_read)           \
  X(ssl_set_bio) X(ssl_set_hostname) X(ssl_set_verify) X(ssl_setup) X(ssl_write)          \
  X(strerror) X(x509_crt_free) X(x509_crt_init) X(x509_crt_parse)                         \
  X(x509_crt_verify_info)
#define ZOLT_TLS_MEMBER(name) decltype(&::mbedtls_##name) name = nullptr;
  ZOLT_TLS_FUNCTIONS(ZOLT_TLS_MEMBER)
#undef ZOLT_TLS_MEMBER
};

// The library, loaded at the first call (any thread; later calls return at
// once); null when it cannot be loaded, with the loader's reason in
// load_error(). A failed load is tried again at the next call.
const library* load_library();
std::string load_error();

}  // namespace zolt::tls
