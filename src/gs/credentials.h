// Google Cloud's application default credentials, as OAuth 2.0 access tokens
// for the Cloud Storage client. Looked for in the usual order: the key file
// named by GOOGLE_APPLICATION_CREDENTIALS, gcloud's well-known file
// ($CLOUDSDK_CONFIG or ~/.config/gcloud, application_default_credentials.json),
// then the metadata server of a Google Cloud machine (GCE_METADATA_HOST
// overrides its address).
//
// Key files of type "service_account" (an RS256-signed JWT exchanged at the
// key's token_uri) and "authorized_user" (a refresh token) are understood.
// Tokens are cached and fetched again shortly before they expire, or when the
// service refused one. No token, key, secret or refresh token ever appears in
// a log record or an error text: errors name what failed ("token endpoint
// returned 400: invalid_grant") and nothing more.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "objstore/http.h"

namespace tarnwell::gs {

using base::Context;
using base::Error;
using base::Result;
using objstore::ConcatBody;
using objstore::ErrBodyClosed;
using objstore::HttpClient;
using objstore::HttpOptions;
using objstore::HttpRequest;
using objstore::HttpResponse;
using objstore::HttpStream;
using objstore::IsTransportError;
using objstore::RequestBody;
using objstore::TransportError;

// Objects may be listed, read, written and deleted; nothing else.
inline constexpr const char* kStorageScope = "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";
inline constexpr const char* kMetadataHost = "metadata.google.internal";

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A current access token, fetched when none is cached or the cached one is
  // about to expire.
  virtual Result<std::string> Token(const Context& ctx) = 0;
  // Forgets the cached token, after the service refused it.
  virtual void Invalidate() = 0;
  // "service_account", "authorized_user" or "metadata", for logs.
  virtual std::string Kind() const = 0;
};

struct CredentialsOptions {
  std::shared_ptr<HttpClient> http;  // null: a client of their own
  base::Logger logger = base::DefaultLogger().WithGroup("gs");
  std::string scope = kStorageScope;
  // A token is replaced this long before it expires (at most half its life).
  std::chrono::seconds refreshMargin{300};
};

// Credentials from the contents of a key file; `origin` (its path) names it
// in error texts.
Result<std::shared_ptr<TokenSource>> CredentialsFromJSON(std::string_view json, const std::string& origin,
                                                         const CredentialsOptions& opt);
// Credentials from a metadata server at `host` ("host" or "host:port").
std::shared_ptr<TokenSource> MetadataCredentials(const std::string& host, const CredentialsOptions& opt);
// The application default credentials, in the order above.
Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const Context& ctx, const CredentialsOptions& opt);

// A token endpoint must be https; plain http is allowed only to a loopback
// address (a local test endpoint).
Error CheckTokenEndpoint(std::string_view uri);

// Base64 with the URL alphabet and no padding, as JWTs use it.
std::string Base64URL(std::string_view data);

}  // namespace tarnwell::gs
