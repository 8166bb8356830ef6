// HTTP/1.1 on the wire, for the test kit's local servers: one connection's
// requests read in turn (Content-Length or chunked bodies, answering
// "Expect: 100-continue"), responses written whole or streamed, and the text
// helpers HTTP needs (percent coding, header values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit::http {

std::string Lower(std::string_view s);
// Without surrounding spaces, tabs and a trailing CR.
std::string_view Trim(std::string_view s);
// A non-negative decimal of at most 18 digits.
std::optional<int64_t> ParseInt(std::string_view s);
int HexValue(char c);  // -1 for a non-hex character
// nullopt for a malformed escape; `plusIsSpace` for query strings.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
// Everything but unreserved characters escaped ("/" too).
std::string PercentEncode(std::string_view s);
// Base64 with padding, as HTTP headers carry digests; nullopt for text
// that is not.
std::string Base64(std::string_view raw);
std::optional<std::string> Unbase64(std::string_view text);

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  const std::string* Header(std::string_view name) const;
  std::string HeaderOr(std::string_view name, std::string fallback = "") const;
  // Whether the client asked to close the connection after this exchange.
  bool WantsClose() const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A download sends (*media)[begin, begin + length) instead of body.
  std::shared_ptr<const std::string> media;
  size_t begin = 0, length = 0;
};

// The reason phrase for a status ("Resume Incomplete" for 308, as the
// service says).
const char* Reason(int status);

// One accepted connection (it does not own the socket).
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Reads the request line and headers; false at the end of the connection
  // or on a malformed request.
  bool ReadHead(Request& req);
  // Reads the body by Content-Length or chunked coding, answering
  // "Expect: 100-continue" first so that clients do not wait for it.
  bool ReadBody(Request& req);
  // The status line and headers (with Content-Length, and "Connection:
  // close" when `close`), then the body unless the response is a download.
  bool SendHead(const Response& r, bool close);
  bool SendAll(std::string_view data) { return SendAll(data.data(), data.size()); }
  bool SendAll(const char* p, size_t n);

 private:
  bool Fill();
  bool Take(size_t n, std::string& out);
  bool Line(std::string& out);
  bool ReadChunked(std::string& out);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace testkit::http
