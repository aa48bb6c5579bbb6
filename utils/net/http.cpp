// ZOLT::HttpClient: URL handling, the two request heads, head reading and the
// text body.
#include "utils/net/http.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/net/http_head.h"
#include "utils/net/json_text.h"
#include "utils/net/resolve.h"
#include "utils/net/tcp_client.h"
#include "utils/net/url.h"
#include "utils/system.h"

namespace ZOLT {

namespace {
// Each read fills at most one byte less than this, and only the newest chunk stays in the buffer.
constexpr int kEngineBufferSize = 524288;
constexpr int kConnectAttempts = 5000;
constexpr int kHeadReadTimeout = 10000;  // ms, for the receives after the first
// "ã" is the single ISO-8859-1 byte 0xE3 in these texts.
const char kConnectError[] = "Erro de conex\xE3o: ";
const char kSendError[] = "Erro de conex\xE3o enviando dados: ";

// A CR or an LF anywhere in the text counts, not only a CRLF pair.
bool has_line_break(const u_string& text) { return text.str().find_first_of("\r\n") != std::string::npos; }

// A CR or LF in a header would end its line early and let the rest of the
// text pose as further header lines, or as a body. Such a request is not
// sent; the text says which header (never its value: it may be a secret).
bool headers_fit_their_lines(const std::vector<http_heads::header>& headers, u_string* why) {
  for (const http_heads::header& h : headers) {
    if (has_line_break(h.name)) {
      *why = "Nome de cabecalho com CR ou LF: requisicao nao enviada";
      return false;
    }
    if (has_line_break(h.value)) {
      *why = u_string::format("Valor do cabecalho %s com CR ou LF: requisicao nao enviada", h.name.c_str());
      return false;
    }
  }
  return true;
}
}  // namespace

// Per-client state shared by the request methods: read_head fills the buffer, read counts and the
// head-end index, and readBodyContentText starts the body from that index in the last chunk read.
class HttpClient::Engine {
 public:
  // the buffer holds what the last read gave, `readCount` bytes; nothing
  // past them is read, so it is never cleared
  explicit Engine(HttpClient* o) : owner(o), buffer(new char[kEngineBufferSize]) {}
  HttpClient* owner;
  // Headers added with AddHeader go out with every later Post and Request of this client; nothing
  // here removes them.
  std::vector<http_heads::header> headers;
  bool isText = false;
  int headerEndTextCharIndex = 0;
  int readCount = 0;
  int readTotalCount = 0;
  std::unique_ptr<char[]> buffer;
  bool tlsHostName = false;
  std::function<bool(u_string*)> peerCheck;
};

namespace http_heads {

// Unlike general_head, the Host line never carries the port, and Content-Type and Content-Length
// are always sent, Content-Length 0 for an empty body.
u_string post_head(const u_string& path, const u_string& host, int content_length,
                   const std::vector<header>& headers) {
  u_string head = u_string::format("POST %s HTTP/1.0\r\n", path.c_str());
  head += u_string::format("Host: %s\r\n", host.c_str());
  head += "User-Agent: zolt-http-client\r\n";
  head += "Content-Type: application/x-www-form-urlencoded\r\n";
  head += u_string::format("Content-Length: %d\r\n", content_length);
  for (const header& h : headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  return head;
}

u_string general_head(const char* method, const u_string& path, const u_string& host, int port,
                      const std::vector<header>& headers, int body_length, const char* content_type) {
  u_string head = u_string::format("%s %s HTTP/1.0\r\n", method, path.c_str());
  // Ports 80 and 443 are left out whatever the scheme; host h with port 8080 gives "Host: h:8080".
  if (port == 80 || port == 443) head += u_string::format("Host: %s\r\n", host.c_str());
  else head += u_string::format("Host: %s:%d\r\n", host.c_str(), port);
  head += "User-Agent: zolt-http-client/1.0\r\n";
  head += "Accept: */*\r\n";
  for (const header& h : headers) head += h.name + ": " + h.value + "\r\n";
  // Content-Type and Content-Length appear only with a body, so a bodiless request omits them even
  // when a content type is passed.
  if (body_length > 0) {
    if (content_type != nullptr) head += u_string::format("Content-Type: %s\r\n", content_type);
    head += u_string::format("Content-Length: %d\r\n", body_length);
  }
  head += "\r\n";
  return head;
}

}  // namespace http_heads

HttpClient::HttpClient() : engine_(new Engine(this)) {}
HttpClient::~HttpClient() = default;

void HttpClient::AddHeader(const char* name, const char* value) {
  // Name and value are converted to UTF-8 when added; the CR/LF check runs only when a request is
  // made, so a bad header stays stored and blocks every later request of this client.
  engine_->headers.push_back({u_string(name).to_utf8(), u_string(value).to_utf8()});
}

void HttpClient::SetTlsHostName() { engine_->tlsHostName = true; }

void HttpClient::SetPeerCheck(std::function<bool(u_string*)> check) {
  engine_->peerCheck = std::move(check);
}

bool HttpClient::parse(const u_string& request_url) {
  url = request_url;
  zolt::http::url_parts parts;
  // scheme is taken from parts even when parse_url fails; host, port, path and the resolved ip
  // only on success.
  const bool ok = zolt::http::parse_url(request_url, &parts);
  scheme += parts.scheme;
  if (!ok) return false;
  host += parts.host;
  port += parts.port;
  path += parts.path;
  // The host is resolved here, before any connection; Connect then receives this ip and the port
  // text as a number.
  ip += Utils.DNS_Resolve(host);
  return true;
}

bool HttpClient::connect(TcpClient& t) {
  t.SetStopOnEmptyRead();
  t.SetTimeout(timeout);
  if (engine_->tlsHostName) t.SetTlsHostName();
  // For https the host name is given as the TLS server name; plain http turns to non-blocking mode
  // instead.
  if (scheme == u_string("https")) {
    t.SetTlsServerName(host);
    t.EnableTls();
  } else {
    t.SetNonBlocking(1);
  }
  if (t.Connect(ip, port.to_int(), kConnectAttempts) != 0) {
    lastError = u_string(kConnectError) + t.lastError;
    return false;
  }
  return true;
}

bool HttpClient::open_connection(TcpClient& t) {
  // The deadline is set before connecting, so the time taken by the connection attempts already
  // counts against requestTimeout; 0 or less sets none.
  if (requestTimeout > 0) t.SetDeadline(zolt::clock().monotonic_ms() + requestTimeout);
  if (!connect(t)) return false;
  // The peer check runs once connected and may write lastError; a refusal closes the connection
  // before anything is sent.
  if (engine_->peerCheck && !engine_->peerCheck(&lastError)) {
    t.Close();
    return false;
  }
  return true;
}

bool HttpClient::read_head(TcpClient& t) {
  Engine& e = *engine_;
  e.isText = false;
  e.headerEndTextCharIndex = 0;
  e.readTotalCount = 0;
  t.SetTimeout(timeout);
  // The first read uses the client's own timeout, not the 10 s head time-out of the later reads.
  e.readCount = t.Read(e.buffer.get(), kEngineBufferSize - 1, timeout);
  e.readTotalCount += e.readCount;
  // No bytes at all on the first read means no head; TcpClient's error is added when it reports
  // one.
  if (e.readCount <= 0) {
    lastError = u_string::format("Empty response. lastRecvLen: %d. Not recv headers", t.lastRecvLen);
    if (t.HasError())
      lastError += u_string::format(" HasError in TcpClient: t.timeout: %d %s", t.GetTimeout(),
                                    t.lastError.c_str());
    t.Close();
    return false;
  }
  zolt::http::head_parser head;
  while (true) {
    int index = 0;
    // The same parser receives each new chunk; the fields are copied out after every feed, so
    // partly read head fields stay visible when reading fails.
    const zolt::http::head_parser::result r = head.feed(e.buffer.get(), e.readCount, &index);
    headerLines = head.lines;
    statusCode = head.status_code;
    ContentLength = head.content_length;
    contentType = head.content_type;
    e.isText = head.is_text;
    rawHeader = head.raw;
    if (r == zolt::http::head_parser::result::complete) {
      // index is where the head ended inside the current chunk, so the body's first bytes start
      // there in the buffer.
      e.headerEndTextCharIndex = index;
      return true;
    }
    if (r == zolt::http::head_parser::result::bad_line_end) {
      lastError = u_string::format("Erro no fim de linha durente leitura do header. readCount: %d i=%d",
                                   e.readCount, index);
      t.Close();
      return false;
    }
    if (r == zolt::http::head_parser::result::too_long) {
      lastError = u_string::format(
          "Erro reading headers. readTotalCount: %d lastRecvLen: %d Header maior que %d bytes",
          e.readTotalCount, t.lastRecvLen, static_cast<int>(zolt::http::kMaxHeadBytes));
      t.Close();
      return false;
    }
    // Empty reads without an error receive again, but a peer that stays
    // silent for the whole 10 s head time-out ends the head as timed out.
    const int64_t silent_since = zolt::clock().monotonic_ms();
    int n;
    do {
      n = t.Read(e.buffer.get(), kEngineBufferSize - 1, kHeadReadTimeout);
      // silent_since is taken once per outer round, so a run of empty reads counts against a
      // single 10 s: an empty read 10 000 ms after the round began ends the head.
      const bool silent_too_long =
          n == 0 && zolt::clock().monotonic_ms() - silent_since >= kHeadReadTimeout;
      if (n < 0 || (n == 0 && t.HasError()) || silent_too_long) {
        lastError = u_string::format("Erro reading headers. readTotalCount: %d lastRecvLen: %d",
                                     e.readTotalCount, t.lastRecvLen);
        if (t.HasError()) lastError += u_string(" HasError in TcpClient: ") + t.lastError;
        else if (silent_too_long) lastError += " HasError in TcpClient: Read timeout";
        t.Close();
        return false;
      }
    } while (n == 0);
    // The new chunk replaces the previous one; readTotalCount only feeds the error texts.
    e.readCount = n;
    e.readTotalCount += n;
  }
}

void HttpClient::readBodyContentText(TcpClient& t, void* engine) {
  Engine& e = *static_cast<Engine*>(engine);
  // No bytes after the head in the last chunk is reported as an error (with a 2 s pause in debug
  // mode), yet reading goes on below.
  if (e.readCount - e.headerEndTextCharIndex < 1) {
    lastError = u_string::format(
        "Tamanho do dado e header inconsistentes [777]: readCount: %d headerEndTextCharIndex: %d "
        "ContentLength: %d",
        e.readCount, e.headerEndTextCharIndex, ContentLength);
    if (System.Debug) {
      ZLOG_FN(zolt::sev_error, "void ZOLT::HttpClient::readBodyContentText(ZOLT::TcpClient&, void*)",
              __LINE__, "%s", lastError.c_str());
      u_sleep_ms(2000);
    }
  } else {
    lastResponseString.append(e.buffer.get() + e.headerEndTextCharIndex,
                              static_cast<size_t>(e.readCount - e.headerEndTextCharIndex));
  }
  // A positive ContentLength reads until the text reaches it; a negative one counts as 0, so the
  // loop does not run. ContentLength 0 takes the read-to-end path below.
  if (ContentLength != 0) {
    while (lastResponseString.length() < static_cast<size_t>(ContentLength > 0 ? ContentLength : 0)) {
      lastResponseString += t.ReadText();
      if (t.HasError()) {
        ZLOG_FN(zolt::sev_error, "void ZOLT::HttpClient::readBodyContentText(ZOLT::TcpClient&, void*)",
                __LINE__, "ERRO: %s lastResponseString.length(): %d ContentLength: %d",
                t.lastError.c_str(), static_cast<int>(lastResponseString.length()), ContentLength);
        lastError = t.lastError;
        break;
      }
    }
    return;
  }
  while (true) {
    const u_string text = t.ReadText();
    // Without a length, reading stops at the first error or empty text.
    if (t.HasError() || text.empty()) break;
    lastResponseString += text;
  }
}

u_string HttpClient::finish(TcpClient& t) {
  if (!read_head(t)) return u_string();
  // Cleared only after a head arrives, so a failed head returns empty while the previous body
  // stays in lastResponseString.
  lastResponseString = u_string();
  // A body that is not text is never read: the result is empty and only the head fields are
  // filled.
  if (engine_->isText) readBodyContentText(t, engine_.get());
  t.Close();
  return lastResponseString;
}

u_string HttpClient::Post(const u_string& request_url, const char* body) {
  // Headers are checked before parse, so a refused request leaves url and the parsed fields as
  // they were.
  if (!headers_fit_their_lines(engine_->headers, &lastError)) return u_string();
  if (!parse(request_url)) return u_string();
  TcpClient t;
  if (!open_connection(t)) return u_string();
  // A null body sends Content-Length 0 and an empty text.
  const int body_length = body != nullptr ? static_cast<int>(std::strlen(body)) : 0;
  t.WriteString(http_heads::post_head(path, host, body_length, engine_->headers));
  if (t.HasError()) {
    lastError = u_string(kSendError) + t.lastError;
    t.Close();
    return u_string();
  }
  // This body write is not checked here; finish goes straight to reading the response.
  t.WriteText(body != nullptr ? body : "");
  return finish(t);
}

u_string HttpClient::PostJson(const u_string& request_url, const nlohmann::json& object) {
  // The JSON text still goes out under the form-urlencoded content type that post_head fixes.
  const std::string text = zolt::http::json_text(object);
  return Post(request_url, text.c_str());
}

u_string HttpClient::Request(const char* method, const u_string& request_url, int bodyLength,
                             const char* body, const char* contentType) {
  if (!headers_fit_their_lines(engine_->headers, &lastError)) return u_string();
  if (!parse(request_url)) return u_string();
  TcpClient t;
  if (!open_connection(t)) return u_string();
  t.SetConnectMode(1);
  const u_string head = http_heads::general_head(method, path, host, port.to_int(), engine_->headers,
                                                 bodyLength, contentType);
  t.WriteText(head.c_str());
  if (t.HasError()) {
    lastError = u_string(kSendError) + t.lastError;
    return u_string();
  }
  // The body is written only with both a positive length and a pointer; exactly bodyLength bytes
  // are sent, so no NUL end is needed.
  if (bodyLength > 0 && body != nullptr) t.Write(body, bodyLength);
  return finish(t);
}

// These send no body, so the content type they pass is never written into the head.
u_string HttpClient::Head(const u_string& u) { return Request("HEAD", u, 0, nullptr, "application/json"); }
u_string HttpClient::Get(const u_string& u) { return Request("GET", u, 0, nullptr, "application/json"); }
u_string HttpClient::Delete(const u_string& u) { return Request("DELETE", u, 0, nullptr, "application/json"); }

}  // namespace ZOLT
