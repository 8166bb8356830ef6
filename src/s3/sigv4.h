// AWS Signature Version 4 for S3 requests: a plain description of a request
// in, the headers that authenticate it out, so that any HTTP transport can
// send it. S3's rules: the path is percent-encoded once (its "/" kept, never
// normalised), query parameters are sorted by their encoded names, and
// every request carries x-amz-content-sha256 (the payload's SHA-256 in hex,
// or UNSIGNED-PAYLOAD).
//
// The secret key never leaves Sign: errors name what is wrong with the
// request and nothing of the credentials. The canonical request holds the
// session token (it is a signed header), so it is never logged either.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwell::s3 {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// What a request is signed with. The expiration is the provider's (none for
// long-term keys); the signer ignores it.
struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none
  std::optional<std::chrono::system_clock::time_point> expiration;
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The hex SHA-256 of no bytes.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningRequest {
  std::string method = "GET";
  // The Host header as sent: "bucket.s3.eu-west-1.amazonaws.com",
  // "127.0.0.1:9000" (a port that is not the scheme's default is part of it).
  std::string host;
  // The path, not encoded ("/bucket/key with spaces"); Sign encodes it.
  std::string path = "/";
  // Query parameters, not encoded, in any order; a parameter without a
  // value ("?uploads") has an empty one.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign besides host and the x-amz-* ones Sign adds (range,
  // content-type, if-none-match, x-amz-meta-*, ...); names in any case.
  // Every one given is signed, so give only what is sent unchanged.
  Headers headers;
  // Hex SHA-256 of the body (PayloadHash), kEmptyPayloadHash, or
  // kUnsignedPayload.
  std::string payloadHash = std::string(kEmptyPayloadHash);
  // S3 wants x-amz-content-sha256 on every request; other services do not
  // know it.
  bool contentSha256Header = true;
  std::string region = "us-east-1";
  std::string service = "s3";
  // The signing time; none: now.
  std::optional<std::chrono::system_clock::time_point> time;
};

// The headers to add to the request, in this order: x-amz-date,
// x-amz-content-sha256 (unless turned off), x-amz-security-token (with a
// session token), authorization.
base::Result<Headers> Sign(const SigningRequest& req, const Credentials& creds);

// The request target to send: the encoded path, then "?" and the canonical
// query when there is one. Building the URL with it keeps what is sent and
// what is signed the same bytes.
std::string Target(const SigningRequest& req);

// --- the steps, for servers that check a signature and for tests ------------

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~, and "/" too unless
// `keepSlash`: S3's URI encoding (space is %20, never "+").
std::string UriEncode(std::string_view s, bool keepSlash);
// Parameters encoded, sorted by encoded name then value, joined by "&";
// every name has "=" (an empty value gives "name=").
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
// Hex SHA-256 of a body.
std::string PayloadHash(std::string_view body);
// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

struct CanonicalHeaderSet {
  std::string canonical;      // "name:value\n" for each, sorted by name
  std::string signedHeaders;  // "host;range;x-amz-date"
};
// Names lower-cased, values trimmed with inner runs of spaces made one, the
// values of repeated names joined by ",".
CanonicalHeaderSet CanonicalHeaders(const Headers& headers);
std::string CanonicalRequest(std::string_view method, std::string_view canonicalUri, std::string_view canonicalQuery,
                             const CanonicalHeaderSet& headers, std::string_view payloadHash);
// "20130524/us-east-1/s3/aws4_request"
std::string Scope(std::string_view date, std::string_view region, std::string_view service);
std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);
// The hex HMAC of the string to sign under the key derived from the secret
// for that date (YYYYMMDD), region and service.
std::string SignatureOf(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service, std::string_view stringToSign);

// An Authorization header taken apart.
struct Authorization {
  std::string accessKeyId;
  std::string date, region, service;  // the credential scope
  std::vector<std::string> signedHeaders;
  std::string signature;
};
// "AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,
// SignedHeaders=host;x-amz-date, Signature=hex" (spaces after commas allowed).
base::Result<Authorization> ParseAuthorization(std::string_view header);

}  // namespace tarnwell::s3
