// ZOLT::HttpClient: a minimal HTTP/1.0 client, one request per object, over a
// fresh ZOLT::TcpClient (plain, or TLS for "https"). Host names go through
// the name cache (ZOLT::sUtils::DNS_Resolve); the response head is read into
// a 512 KiB buffer and the body is returned only for text content types.
//
// Calling order: construct; AddHeader...; SetTlsHostName (before "https");
// one of PostJson, Post, Request, Head, Get, Delete; read the fields.
// An empty result is not by itself a failure: lastError tells.
//
// A header whose name or value holds a CR or LF is never sent: the request
// fails at once, before the URL is looked at, and lastError names the header
// (never its value). PostJson sends the object as zolt::http::json_text
// writes it.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "utils/string.h"

namespace ZOLT {

class TcpClient;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void AddHeader(const char* name, const char* value);
  void SetTlsHostName();
  // Called once the connection is made, before a byte is sent: false ends the
  // request unsent, with `*why` as lastError (a peer that must not have the
  // request's headers).
  void SetPeerCheck(std::function<bool(u_string* why)> check);

  u_string PostJson(const u_string& url, const nlohmann::json& object);
  u_string Post(const u_string& url, const char* body);
  u_string Request(const char* method, const u_string& url, int bodyLength, const char* body,
                   const char* contentType);
  u_string Head(const u_string& url);
  u_string Get(const u_string& url);
  u_string Delete(const u_string& url);

  // Reads the body that follows the head (internal step of the requests).
  void readBodyContentText(TcpClient& t, void* engine);

  std::vector<u_string> headerLines;
  int statusCode = 0;
  int timeout = 10000;
  // The whole request (connect, send, reply) in milliseconds; 0: only each
  // read's own bound. A reply still coming at the end fails ("Request timeout").
  int requestTimeout = 0;
  u_string lastError;
  int ContentLength = 0;
  u_string contentType;
  u_string rawHeader;
  u_string lastResponseString;
  u_string url;
  u_string ip;
  u_string port;
  u_string host;
  u_string scheme;
  u_string path;

  class Engine;

 private:
  bool parse(const u_string& request_url);
  bool connect(TcpClient& t);
  // connect, the whole request's deadline and the peer check
  bool open_connection(TcpClient& t);
  bool read_head(TcpClient& t);
  u_string finish(TcpClient& t);

  std::unique_ptr<Engine> engine_;
};

namespace http_heads {
// The two request heads, byte for byte (pure, for tests and the client).
struct header {
  u_string name;
  u_string value;
};
u_string post_head(const u_string& path, const u_string& host, int content_length,
                   const std::vector<header>& headers);
u_string general_head(const char* method, const u_string& path, const u_string& host, int port,
                      const std::vector<header>& headers, int body_length, const char* content_type);
}  // namespace http_heads

}  // namespace ZOLT
