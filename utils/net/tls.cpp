// The TLS client of one connection on mbed TLS (loaded at the first
// connection), verifying the peer against the system CA bundle and the
// configured extra CA file.
#include "utils/net/tls.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/net/cert_ip.h"
#include "utils/net/tls_library.h"
#include "utils/settings.h"
#include "utils/system.h"

namespace ZOLT {

struct TcpTlsContext::state {
  char host_name[1024];
  zolt::tls::address ip;  // the host as an address, when it is one
  mbedtls_net_context net;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cacert;
  const zolt::tls::library* lib = nullptr;  // loaded at the first Start
  bool live = false;  // the objects are initialised
};

namespace {

void discard_debug(void*, int, const char*, int, const char*) {}

constexpr char kPersonalisation[] = "zolt-tcp-client";

// "Not now" and the peer's orderly close read as -1, like an empty poll.
int map_result(int rc) {
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
      rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
    return -1;
  return rc;
}

// A CA bundle or file: a regular file, read whole up to this.
constexpr size_t kCaFileCap = 4 * 1024 * 1024;

// Adds the certificates of a PEM or DER file to the chain; false when the
// file is not a regular file of at most kCaFileCap bytes or does not parse
// at all (entries that do not parse are skipped).
bool add_ca_file(const zolt::tls::library& lib, mbedtls_x509_crt* chain, const char* path) {
  std::string bytes;
  if (zolt::read_regular_file(path, kCaFileCap, &bytes) != zolt::read_result::ok) return false;
  // PEM text is parsed with its terminating NUL counted
  const size_t length = bytes.size() + (bytes.find("-----BEGIN ") != std::string::npos ? 1 : 0);
  return lib.x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(bytes.c_str()), length) >= 0;
}

// For a host given as an address: the leaf certificate must list it among
// its subjectAltName iPAddress entries. Everything else of the chain's
// verification stays as it is.
int verify_ip(void* context, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  const auto* ip = static_cast<const zolt::tls::address*>(context);
  if (depth == 0 && !zolt::tls::names_ip(*crt, *ip)) *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  return 0;
}

u_string mbed_error_text(const zolt::tls::library& lib, int rc) {
  char text[200];
  lib.strerror(rc, text, sizeof text);
  return u_string(text);
}

}  // namespace

TcpTlsContext::TcpTlsContext(TcpClient* owner) : state_(new state()), owner_(owner) {
  state_->host_name[0] = '\0';
}

TcpTlsContext::~TcpTlsContext() { release(); }

void TcpTlsContext::release() {
  if (!state_->live) return;
  const zolt::tls::library& lib = *state_->lib;
  // The socket belongs to the client, which closes it once.
  state_->net.fd = -1;
  lib.net_free(&state_->net);
  lib.x509_crt_free(&state_->cacert);
  lib.ssl_free(&state_->ssl);
  lib.ssl_config_free(&state_->conf);
  lib.ctr_drbg_free(&state_->ctr_drbg);
  lib.entropy_free(&state_->entropy);
  state_->live = false;
}

void TcpTlsContext::SetHost(const char* address) {
  std::snprintf(state_->host_name, sizeof state_->host_name, "%s", address != nullptr ? address : "");
  host_set_ = true;
}

u_string TcpTlsContext::ExtraCaFile() {
  std::string path;
  zolt::provisioning_get(zolt::read_provisioning(), "tls_ca_file", &path);
  return u_string(path);
}

int TcpTlsContext::Start(int socket, int timeout_ms) {
  if (!host_set_) return 1;
  release();
  state* s = state_.get();
  if (s->lib == nullptr) s->lib = zolt::tls::load_library();
  if (s->lib == nullptr) {
    error_ = u_string(("biblioteca TLS indisponivel: " + zolt::tls::load_error()).c_str());
    return 1;
  }
  const zolt::tls::library& lib = *s->lib;
  lib.net_init(&s->net);
  lib.ssl_init(&s->ssl);
  lib.ssl_config_init(&s->conf);
  lib.x509_crt_init(&s->cacert);
  lib.ctr_drbg_init(&s->ctr_drbg);
  lib.entropy_init(&s->entropy);
  s->live = true;
  lib.ssl_conf_read_timeout(&s->conf, static_cast<uint32_t>(timeout_ms > 0 ? timeout_ms : 0));

  auto fail = [this](const u_string& why) {
    error_ = why;
    release();
    return 1;
  };

  int rc = lib.ctr_drbg_seed(&s->ctr_drbg, lib.entropy_func, &s->entropy,
                             reinterpret_cast<const unsigned char*>(kPersonalisation),
                             sizeof kPersonalisation - 1);
  if (rc != 0) return fail(mbed_error_text(lib, rc));

  // Trusted CAs: the system bundle plus the installation's own CA file. A
  // bundle entry that does not parse is skipped; an empty chain trusts nothing.
  int loaded = 0;
  if (add_ca_file(lib, &s->cacert, SystemCaBundle())) ++loaded;
  const u_string extra = ExtraCaFile();
  if (!extra.empty() && add_ca_file(lib, &s->cacert, extra.c_str())) ++loaded;
  if (loaded == 0) return fail(u_string("nenhuma autoridade certificadora carregada"));

  s->net.fd = socket;
  rc = lib.ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                               MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return fail(mbed_error_text(lib, rc));
  lib.ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  lib.ssl_conf_ca_chain(&s->conf, &s->cacert, nullptr);
  lib.ssl_conf_rng(&s->conf, lib.ctr_drbg_random, &s->ctr_drbg);
  if (System.Debug) lib.ssl_conf_dbg(&s->conf, discard_debug, nullptr);

  rc = lib.ssl_setup(&s->ssl, &s->conf);
  if (rc != 0) return fail(mbed_error_text(lib, rc));
  const char* name = server_name_.empty() ? s->host_name : server_name_.c_str();
  // A name is checked by mbed TLS (and sent as SNI); an address, which mbed
  // TLS would compare as a name, is checked against the certificate's
  // iPAddress entries instead, and no SNI is sent for it.
  s->ip = zolt::tls::ip_literal(name);
  if (s->ip.length != 0) {
    lib.ssl_set_verify(&s->ssl, verify_ip, &s->ip);
  } else {
    rc = lib.ssl_set_hostname(&s->ssl, name);
    if (rc != 0) return fail(mbed_error_text(lib, rc));
  }
  // The receive with a time-out bounds every read by the client's time-out,
  // so a silent server cannot hold a blocking socket for ever.
  lib.ssl_set_bio(&s->ssl, &s->net, lib.net_send, lib.net_recv, lib.net_recv_timeout);

  while ((rc = lib.ssl_handshake(&s->ssl)) != 0) {
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    const uint32_t flags = lib.ssl_get_verify_result(&s->ssl);
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0) {
      char info[512];
      lib.x509_crt_verify_info(info, sizeof info, "", flags);
      u_string why(info);
      why.collapse_whitespace();
      return fail(why);
    }
    return fail(mbed_error_text(lib, rc));
  }
  return 0;
}

int TcpTlsContext::Read(char* buffer, int length) {
  if (!host_set_ || !state_->live) return -1;
  return map_result(state_->lib->ssl_read(&state_->ssl, reinterpret_cast<unsigned char*>(buffer),
                                          static_cast<size_t>(length)));
}

int TcpTlsContext::Write(const char* data, int length) {
  if (!host_set_ || !state_->live) return -1;
  const zolt::tls::library& lib = *state_->lib;
  // A non-blocking socket whose buffer is full answers "want write": give it
  // the same 2000-attempt budget the plain send has before reporting -1.
  int rc = 0;
  for (int budget = 2000; budget > 0; --budget) {
    rc = lib.ssl_write(&state_->ssl, reinterpret_cast<const unsigned char*>(data),
                       static_cast<size_t>(length));
    if (rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_WANT_READ) break;
    u_delay_ms(1);
  }
  return map_result(rc);
}

}  // namespace ZOLT
