// The gs client's Windows parts: service-account signatures through CNG
// (the same RS256 signatures OpenSSL makes), and the WinHTTP transport
// against a server on loopback: responses, request bodies, and a blocked
// read that Close or cancellation ends.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/assert_ok.h"
#include "base/context.h"
#include "gs/rsa_key.h"
#include "objstore/http.h"
#include "tarnwell/recovery/digest.h"

namespace {

using tarnwell::objstore::HttpClient;
using tarnwell::objstore::HttpRequest;

// A 1024-bit test key (made for this test only), as PKCS#8 and as PKCS#1,
// an EC key, and OpenSSL's RS256 signature of "header.claims" with the RSA
// key.
const char kPKCS8[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBAMbkba0oGj0QdBbY\n"
    "ljmQmshOGOpNhWJ2tqmYxExZ1HmmOMVdX9eedCmqMvmaLIweXXi12WCmPIjWmJqA\n"
    "lcexzxXXGgxqhq1Y1BuLoCCvuWkdsWrcSUecOf/2zpD57X2SYxsTHj9GsgDV9xeu\n"
    "kDVjApkuLYVIBEOnN0nP2ac6tDhlAgMBAAECgYAniycbNEvzNCBAopNLoqqDhLOD\n"
    "ciJA72Vl1s/AdmO+RAQpiWUS05g46HP2GGce/LKM22r6wlJqym/Q2BvvdjS7wwz/\n"
    "NXr7ZLpXIADqGp9aA+8txcIOJTUXNLXsa5a3wi4dGPP63++kB1Mx2eQo4KWPCULh\n"
    "YzmUZYOmR7zI+bJTgQJBAO3E0xfEUV18fLj5nmUrCztER84xcyKLUW9gb15pwYDC\n"
    "vgW5caQrqoOGBEfGNcsWH56aEK6RQTthJNHIqPpZW5ECQQDWJH6MwNlVzVkRwXZk\n"
    "7twwcMwKNNSvr+5YpfIcVkjNVgiWtHSYsO65aDYnwukP6zlChbCZZBXPmlfZ0QI1\n"
    "6p2VAkA+bVobOGFAkWnRy0BKQbXuNqw/t/4JyNh1zLUQ7eVvYDIyIJF00D4x0CMZ\n"
    "kTIYg1OD+eF9ZAfjhkr7hZrQOFvxAkBboXQRMHgPEfZZ9al+mQLZK3rzpxWXM7XO\n"
    "cvu9imJOktDMA92cdKFB7si1jN6DdEilIWWmzT/T/Jw41QmYHpNdAkBL2cNG673v\n"
    "fe4guySVx+ES+UAzlh7Oa04QoJ05mqUk+VNrBgqOgws98lBiJY6B7uaFA6acQTVc\n"
    "fN2JV6R9rE7S\n"
    "-----END PRIVATE KEY-----\n";
const char kPKCS1[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICWwIBAAKBgQDG5G2tKBo9EHQW2JY5kJrIThjqTYVidrapmMRMWdR5pjjFXV/X\n"
    "nnQpqjL5miyMHl14tdlgpjyI1piagJXHsc8V1xoMaoatWNQbi6Agr7lpHbFq3ElH\n"
    "nDn/9s6Q+e19kmMbEx4/RrIA1fcXrpA1YwKZLi2FSARDpzdJz9mnOrQ4ZQIDAQAB\n"
    "AoGAJ4snGzRL8zQgQKKTS6Kqg4Szg3IiQO9lZdbPwHZjvkQEKYllEtOYOOhz9hhn\n"
    "HvyyjNtq+sJSaspv0Ngb73Y0u8MM/zV6+2S6VyAA6hqfWgPvLcXCDiU1FzS17GuW\n"
    "t8IuHRjz+t/vpAdTMdnkKOCljwlC4WM5lGWDpke8yPmyU4ECQQDtxNMXxFFdfHy4\n"
    "+Z5lKws7REfOMXMii1FvYG9eacGAwr4FuXGkK6qDhgRHxjXLFh+emhCukUE7YSTR\n"
    "yKj6WVuRAkEA1iR+jMDZVc1ZEcF2ZO7cMHDMCjTUr6/uWKXyHFZIzVYIlrR0mLDu\n"
    "uWg2J8LpD+s5QoWwmWQVz5pX2dECNeqdlQJAPm1aGzhhQJFp0ctASkG17jasP7f+\n"
    "CcjYdcy1EO3lb2AyMiCRdNA+MdAjGZEyGINTg/nhfWQH44ZK+4Wa0Dhb8QJAW6F0\n"
    "ETB4DxH2WfWpfpkC2St686cVlzO1znL7vYpiTpLQzAPdnHShQe7ItYzeg3RIpSFl\n"
    "ps0/0/ycONUJmB6TXQJAS9nDRuu9733uILsklcfhEvlAM5YezmtOEKCdOZqlJPlT\n"
    "awYKjoMLPfJQYiWOge7mhQOmnEE1XHzdiVekfaxO0g==\n"
    "-----END RSA PRIVATE KEY-----\n";
const char kEC[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQggC0rfcOVBRDySjmJ\n"
    "wdo70nwZEwBJKYxrzlUdrNoiOtehRANCAAQpvh3iNJKZ6BTZCWnb1ptj3XbQggX4\n"
    "LetPrwlZxfmjdQwNkP837071ouMgokzgj5n36WoWA2MkDE8RTiKHo++v\n"
    "-----END PRIVATE KEY-----\n";
const char kSignature[] =
    "5a04b6f5960a0e934c2bf8fe679c98f1ce7b424973a9399afe69b11890f406e5582f2a5284f3baee7cd54925e39b3ecfaec783fa8415fd8244"
    "c683d92cef31875db59f794e477de3f0b2d91bb128bafaaa4e2054afd3c6764d52feaa8efdea273793e1f13cca3f6d6663b2ce7e3a4ecc727c"
    "9695aec778bfc3e6eba2b5b94f2e";

TEST(RSAKeyTest, SignsAsOpenSSLDoes) {
  for (const char* pem : {kPKCS1, kPKCS8}) {
    auto key = tarnwell::gs::LoadRSAKey(pem, "key.json");
    ASSERT_OK(key);
    auto sig = tarnwell::gs::SignRS256(**key, "header.claims");
    ASSERT_OK(sig);
    EXPECT_EQ(tarnwell::HexBytes(reinterpret_cast<const uint8_t*>(sig->data()), sig->size()), kSignature);
  }
  auto ec = tarnwell::gs::LoadRSAKey(kEC, "key.json");
  ASSERT_FALSE(ec.ok());
  EXPECT_EQ(ec.error().message(), "credentials: key.json: private_key is not an RSA key");
  auto bad =
      tarnwell::gs::LoadRSAKey("-----BEGIN PRIVATE KEY-----\nsecretgarbage\n-----END PRIVATE KEY-----\n", "key.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "credentials: key.json: private_key is not a PEM private key");
}

// One connection on loopback: reads a request (head and Content-Length
// body), answers with a head that promises 100 bytes, sends the request's
// body (or "0123456789"), then holds the connection until the client goes.
class StallServer {
 public:
  StallServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listen_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    int len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~StallServer() {
    ::closesocket(listen_);
    if (SOCKET c = client_.exchange(INVALID_SOCKET); c != INVALID_SOCKET) ::shutdown(c, SD_BOTH);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    SOCKET c = ::accept(listen_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    client_.store(c);
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t want = 0;
    if (const size_t cl = in.find("Content-Length: "); cl != std::string::npos) want = std::stoul(in.substr(cl + 16));
    std::string body = head == std::string::npos ? "" : in.substr(head + 4);
    while (body.size() < want) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    if (body.empty()) body = "0123456789";
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Test: yes\r\n\r\n" + body;
    ::send(c, out.data(), static_cast<int>(out.size()), 0);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    client_.store(INVALID_SOCKET);
    ::closesocket(c);
  }

  SOCKET listen_;
  std::atomic<SOCKET> client_{INVALID_SOCKET};
  int port_ = 0;
  std::jthread thread_;
};

std::string readSome(tarnwell::objstore::HttpStream& st, size_t n) {
  std::string got;
  char buf[64];
  while (got.size() < n) {
    base::IOResult r = st.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), std::min(sizeof buf, n - got.size())));
    got.append(buf, r.n);
    if (r.err) break;
  }
  return got;
}

TEST(WinHTTPTest, CloseEndsABlockedRead) {
  StallServer server;
  HttpClient client;
  HttpRequest req;
  req.url = server.URL("/download?x=1");
  req.what = "download";
  auto st = client.Open(base::Context::Background(), req);
  ASSERT_OK(st);
  EXPECT_EQ((*st)->response().status, 200);
  EXPECT_EQ((*st)->response().Header("x-test"), "yes");
  EXPECT_EQ(readSome(**st, 10), "0123456789");
  base::IOResult blocked;
  std::jthread reader([&] {
    uint8_t buf[16];
    blocked = (*st)->Read(base::Bytes(buf, sizeof buf));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_OK((*st)->Close());
  reader.join();
  EXPECT_EQ(blocked.n, 0u);
  EXPECT_TRUE(base::Is(blocked.err, tarnwell::objstore::ErrBodyClosed)) << blocked.err;
}

TEST(WinHTTPTest, CancellationEndsABlockedReadAndBodiesAreSent) {
  StallServer server;
  HttpClient client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  HttpRequest req;
  req.method = "POST";
  req.url = server.URL("/upload");
  req.what = "upload";
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::make_shared<tarnwell::objstore::ConcatBody>("request body");
  auto st = client.Open(ctx, req);
  ASSERT_OK(st);
  EXPECT_EQ(readSome(**st, 12), "request body");
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  uint8_t buf[16];
  base::IOResult r = (*st)->Read(base::Bytes(buf, sizeof buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << r.err;
}

}  // namespace
