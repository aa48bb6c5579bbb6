// The HTTP client's pure parts: URL splitting, the two request heads byte for
// byte, and the incremental head reader fed in every split TCP may produce.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/net/http.h"
#include "utils/net/http_head.h"
#include "utils/net/url.h"

namespace {

using zolt::http::head_parser;

TEST(NetUrl, Splits) {
  struct {
    const char* url;
    bool ok;
    const char *scheme, *host, *port, *path;
  } cases[] = {
      {"http://127.0.0.1:21466/api/x/start-session", true, "http", "127.0.0.1", "21466", "/api/x/start-session"},
      {"http://host", true, "http", "host", "80", ""},
      {"https://host/a?b=c", true, "https", "host", "443", "/a?b=c"},
      {"HTTP://host/", true, "HTTP", "host", "", "/"},
      {"ftp://host/x", true, "ftp", "host", "", "/x"},
      {"http://h:8080", true, "http", "h", "8080", ""},
      {"http://h:/x", true, "http", "h", "/", "x"},
      {"127.0.0.1:80/x", false, "127.0.0.1", "", "", ""},
      {"http:/host", false, "http", "", "", ""},
      {"http", false, "http", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    zolt::http::url_parts p;
    // Each case checks the return value and then all four parts, so a failure must not leave stale
    // text in the parts it never reached.
    EXPECT_EQ(zolt::http::parse_url(c.url, &p), c.ok) << c.url;
    EXPECT_EQ(p.scheme.str(), c.scheme) << c.url;
    EXPECT_EQ(p.host.str(), c.host) << c.url;
    EXPECT_EQ(p.port.str(), c.port) << c.url;
    EXPECT_EQ(p.path.str(), c.path) << c.url;
  }
}

TEST(NetHttpHeads, PostHeadIsExact) {
  // The head lines come in a fixed order: Host without a port, then User-Agent, Content-Type and
  // Content-Length, and then the extra headers in the order given.
  const u_string head = ZOLT::http_heads::post_head("/api/x/start-session", "127.0.0.1", 17,
                                                     {{"Authorization", "Bearer t"}, {"X-A", "b"}});
  EXPECT_EQ(head.str(),
            "POST /api/x/start-session HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "User-Agent: zolt-http-client\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 17\r\n"
            "Authorization: Bearer t\r\n"
            "X-A: b\r\n"
            "\r\n");
  // An empty path leaves two spaces between the method and the version. Only the first 30
  // characters are compared, which covers the request line and the Host line.
  EXPECT_EQ(ZOLT::http_heads::post_head("", "h", 0, {}).str().substr(0, 30),
            "POST  HTTP/1.0\r\nHost: h\r\nUser-");
}

TEST(NetHttpHeads, GeneralHeadIsExact) {
  // Port 8080 is added to Host, but 443 and 80 are not. With a body length of 0, no Content-Type
  // or Content-Length line is written, even when a type is given.
  EXPECT_EQ(ZOLT::http_heads::general_head("GET", "/x", "h", 8080, {{"A", "1"}}, 0, "application/json").str(),
            "GET /x HTTP/1.0\r\nHost: h:8080\r\nUser-Agent: zolt-http-client/1.0\r\nAccept: */*\r\n"
            "A: 1\r\n\r\n");
  EXPECT_EQ(ZOLT::http_heads::general_head("PUT", "/", "h", 443, {}, 3, "text/plain").str(),
            "PUT / HTTP/1.0\r\nHost: h\r\nUser-Agent: zolt-http-client/1.0\r\nAccept: */*\r\n"
            "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
  // A null content type drops only the Content-Type line; Content-Length is still written for a
  // length of 2.
  EXPECT_EQ(ZOLT::http_heads::general_head("POST", "/", "h", 80, {}, 2, nullptr).str(),
            "POST / HTTP/1.0\r\nHost: h\r\nUser-Agent: zolt-http-client/1.0\r\nAccept: */*\r\n"
            "Content-Length: 2\r\n\r\n");
}

// The value is in mixed case and ends in a space, the length is written in hex (0x1A is 26), and
// the value "a:b" holds a colon, so each of these must be handled.
const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: Application/JSON; charset=utf-8 \r\n"
    "Content-Length: 0x1A\r\n"
    "X-Other: a:b\r\n"
    "\r\n";

TEST(NetHttpHead, ReadsTheFieldsThatMatter) {
  const std::string response = kHead + "BODY";
  head_parser p;
  int index = -1;
  // index comes back as the offset of the first body byte within this chunk, here just past the
  // blank line.
  ASSERT_EQ(p.feed(response.data(), static_cast<int>(response.size()), &index), head_parser::result::complete);
  EXPECT_EQ(index, static_cast<int>(kHead.size()));
  EXPECT_EQ(p.status_code, 200);
  EXPECT_EQ(p.content_length, 26);
  // The stored type is lowercased, and the trailing space is dropped.
  EXPECT_EQ(p.content_type.str(), "application/json; charset=utf-8");
  EXPECT_TRUE(p.is_text);
  EXPECT_EQ(p.raw.str(), kHead);
  // lines holds each head line without its CRLF, and the closing blank line is not kept.
  ASSERT_EQ(p.lines.size(), 4u);
  EXPECT_EQ(p.lines[3].str(), "X-Other: a:b");
}

TEST(NetHttpHead, LineRules) {
  struct {
    const char* line;
    int status;
    int length;
    bool text;
  } cases[] = {
      {"HTTP/1.1 204", 0, 0, false},
      {"http/1.0 404 Not Found", 404, 0, false},
      {"HTTP/1.1  200 OK", 0, 0, false},  // doubled blank: the second part is empty
      {"Content-Type: image/png", 0, 0, false},
      {"content-type:\ttext/plain", 0, 0, true},
      {"Content-Type : text/html", 0, 0, false},  // name not trimmed
      {"Content-Length: \t 1234", 0, 1234, false},
      {"X-Note: HTTP/1.1 301 Moved", 0, 0, false},  // any line with "HTTP/" counts; its 2nd part is "HTTP/1.1"
      {"X-Note: at HTTP/1.1 301", 0, 0, false},
      {"Via: 502 HTTP/1.1", 502, 0, false},
  };
  for (const auto& c : cases) {
    // The blank line is appended so that a single feed completes. Fields that the line does not
    // set stay at 0 or false.
    const std::string text = std::string(c.line) + "\r\n\r\n";
    head_parser p;
    int index = 0;
    ASSERT_EQ(p.feed(text.data(), static_cast<int>(text.size()), &index), head_parser::result::complete) << c.line;
    EXPECT_EQ(p.status_code, c.status) << c.line;
    EXPECT_EQ(p.content_length, c.length) << c.line;
    EXPECT_EQ(p.is_text, c.text) << c.line;
  }
}

// Every way of cutting the response in two, and one byte at a time, gives the
// same head and the same first body byte.
TEST(NetHttpHead, AnySplitGivesTheSameHead) {
  const std::string response = kHead + "BODY";
  // cut runs up to the full size, so the case where the first feed already holds the whole head
  // (cut at or past kHead.size()) is covered, and so is a first feed of 0 bytes.
  for (size_t cut = 0; cut <= response.size(); ++cut) {
    head_parser p;
    int index = -1;
    head_parser::result r = p.feed(response.data(), static_cast<int>(cut), &index);
    // cut + 1 is a starting value; each branch then overwrites it.
    size_t body_at = cut + 1;
    if (r == head_parser::result::complete) {
      body_at = static_cast<size_t>(index);
    } else {
      ASSERT_EQ(r, head_parser::result::need_more) << "cut " << cut;
      // On the second feed, index counts from the start of that chunk, so cut is added back to get
      // an offset into the whole response.
      r = p.feed(response.data() + cut, static_cast<int>(response.size() - cut), &index);
      ASSERT_EQ(r, head_parser::result::complete) << "cut " << cut;
      body_at = cut + static_cast<size_t>(index);
    }
    EXPECT_EQ(body_at, kHead.size()) << "cut " << cut;
    EXPECT_EQ(p.status_code, 200) << "cut " << cut;
    EXPECT_EQ(p.raw.str(), kHead) << "cut " << cut;
  }
  head_parser p;
  int index = -1;
  size_t i = 0;
  for (; i < response.size(); ++i)
    if (p.feed(&response[i], 1, &index) == head_parser::result::complete) break;
  // The head completes on its final LF, at position kHead.size() - 1. index 1 then points just
  // past that single byte, where the body starts in the next chunk.
  EXPECT_EQ(i + 1, kHead.size());
  EXPECT_EQ(index, 1);
  EXPECT_EQ(p.content_length, 26);
}

TEST(NetHttpHead, CrWithoutLfFailsAtThatByte) {
  // The CR at offset 15 is followed by 'X' at offset 16, and the error is reported at that
  // following byte.
  const std::string bad = "HTTP/1.1 200 OK\rX\n\r\n";
  head_parser p;
  int index = -1;
  EXPECT_EQ(p.feed(bad.data(), static_cast<int>(bad.size()), &index), head_parser::result::bad_line_end);
  EXPECT_EQ(index, 16);
  // the same across a chunk boundary: the byte is the first of the next chunk
  head_parser q;
  // The first 16 bytes end with the lone CR, so the parser cannot judge it yet and asks for more.
  EXPECT_EQ(q.feed(bad.data(), 16, &index), head_parser::result::need_more);
  EXPECT_EQ(q.feed(bad.data() + 16, 4, &index), head_parser::result::bad_line_end);
  EXPECT_EQ(index, 0);
}

TEST(NetHttpHead, EndlessHeadStops) {
  head_parser p;
  const std::string chunk(4096, 'a');
  int index = 0;
  head_parser::result r = head_parser::result::need_more;
  size_t fed = 0;
  // The chunks never hold a line end. Bounding the loop at twice the limit keeps it from running
  // forever if too_long never comes.
  while (r == head_parser::result::need_more && fed < 2 * zolt::http::kMaxHeadBytes) {
    r = p.feed(chunk.data(), static_cast<int>(chunk.size()), &index);
    fed += chunk.size();
  }
  EXPECT_EQ(r, head_parser::result::too_long);
  // raw stops exactly at the limit, even though chunks of 4096 bytes overshoot it.
  EXPECT_EQ(p.raw.length(), zolt::http::kMaxHeadBytes);
}

// A CR or LF in a header would let its text pose as more head lines: the
// request is refused before the URL is even looked at, so nothing is resolved
// or connected, and the error names the header but never shows its value.
TEST(NetHttpHeaders, LineBreakInAHeaderRefusesTheRequest) {
  const struct {
    const char* what;
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"CR LF in the value", "Authorization", "Bearer s3cr3t\r\nX-Injected: 1",
       "Valor do cabecalho Authorization com CR ou LF: requisicao nao enviada"},
      {"LF alone in the value", "Authorization", "Bearer s3cr3t\nGET / HTTP/1.0",
       "Valor do cabecalho Authorization com CR ou LF: requisicao nao enviada"},
      {"CR alone at the end", "Authorization", "Bearer s3cr3t\r",
       "Valor do cabecalho Authorization com CR ou LF: requisicao nao enviada"},
      {"LF in the name", "X\nInjected", "v", "Nome de cabecalho com CR ou LF: requisicao nao enviada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // kind 0 sends Post, kind 1 sends PostJson, and kind 2 sends Get, so all three paths must
    // refuse the request. A fresh client is used for each, so no error carries over.
    for (int kind = 0; kind < 3; ++kind) {
      ZOLT::HttpClient http;
      // A valid header is added first, so the refusal has to come from the bad header and not from
      // the first one checked.
      http.AddHeader("Accept-Language", "pt-BR");
      http.AddHeader(c.name, c.value);
      // Port 9 on loopback; the request must never get far enough to use it.
      const u_string url("http://127.0.0.1:9/x");
      const u_string got = kind == 0   ? http.Post(url, "body")
                           : kind == 1 ? http.PostJson(url, nlohmann::json::object())
                                       : http.Get(url);
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(http.lastError.str(), c.error);
      EXPECT_EQ(http.lastError.str().find("s3cr3t"), std::string::npos);
      // host and ip stay empty only if the URL was never parsed or resolved.
      EXPECT_TRUE(http.host.empty()) << "the URL was taken up: " << http.host.str();
      EXPECT_TRUE(http.ip.empty());
    }
  }
}

}  // namespace
