// AWS credentials and settings, found where AWS's own tools look:
//
//   1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
//      AWS_SESSION_TOKEN;
//   2. the shared files: the profile AWS_PROFILE names ("default" unless
//      set), from the credentials file ([NAME], AWS_SHARED_CREDENTIALS_FILE
//      or ~/.aws/credentials) and the config file ([profile NAME] or
//      [default], AWS_CONFIG_FILE or ~/.aws/config);
//   3. a container's credentials endpoint: AWS_CONTAINER_CREDENTIALS_FULL_URI
//      or _RELATIVE_URI, with the token of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE
//      or AWS_CONTAINER_AUTHORIZATION_TOKEN;
//   4. the instance metadata service, version 2 only (a session token PUT,
//      then the role's credentials), unless AWS_EC2_METADATA_DISABLED=true;
//      AWS_EC2_METADATA_SERVICE_ENDPOINT overrides its address.
//
// The region comes from AWS_REGION, AWS_DEFAULT_REGION or the profile's
// "region"; the endpoint of another store from AWS_ENDPOINT_URL_S3,
// AWS_ENDPOINT_URL or the profile's "endpoint_url" (its "s3" section's
// first).
//
// Credentials that expire are fetched again shortly before they do; when a
// refresh fails while the old ones are still valid, those are used and the
// failure is logged. No secret key or session token ever appears in a log
// record or an error text: errors name the source and what failed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "objstore/http.h"
#include "s3/sigv4.h"

namespace tarnwell::s3 {

using base::Context;
using base::Result;

// Reads one environment variable; nullopt when unset. Tests give their own.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv ProcessEnvironment();

inline constexpr const char* kInstanceMetadataEndpoint = "http://169.254.169.254";
inline constexpr const char* kContainerEndpointHost = "http://169.254.170.2";

// The settings as AWS's tools resolve them.
struct Settings {
  std::string profile;          // AWS_PROFILE, else "default"
  bool profileNamed = false;    // AWS_PROFILE was set: a profile found nowhere is an error
  std::string credentialsFile;  // AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
  std::string configFile;       // AWS_CONFIG_FILE, else ~/.aws/config
  std::string region;           // "" when none is set anywhere
  std::string endpointURL;      // "" when none is set anywhere
  // The profile's "s3 = addressing_style = path|virtual|auto" ("" when not
  // set), as AWS's CLI reads it for stores that want path-style requests.
  std::string addressingStyle;
};
// Reads the environment and the config file (a missing file is empty).
Result<Settings> LoadSettings(const Getenv& env);

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Credentials valid for a while yet, fetched when none are cached or the
  // cached ones are about to expire.
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
  // Forgets cached credentials, after the service refused them (an expired
  // token); a fixed source has nothing to forget.
  virtual void Invalidate() = 0;
  // "environment", "profile NAME", "container" or "instance metadata", for
  // logs and errors.
  virtual std::string Kind() const = 0;
};

struct ProviderOptions {
  // Null: a client of the provider's own, whose connections time out after
  // metadataTimeout.
  std::shared_ptr<objstore::HttpClient> http;
  base::Logger logger = base::DefaultLogger().WithGroup("s3");
  Getenv env = ProcessEnvironment();
  // Each request to a credentials endpoint, from connecting to the last
  // byte: a machine that has no such endpoint finds out quickly.
  std::chrono::milliseconds metadataTimeout{1000};
  // Credentials are replaced this long before they expire (at most half
  // their life).
  std::chrono::seconds refreshMargin{300};
  // The time; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials creds, std::string kind);
// Credentials from a container endpoint at `url` (the token options are
// read from the environment at every fetch, as the token file rotates).
Result<std::shared_ptr<CredentialsProvider>> ContainerCredentials(const std::string& url, const ProviderOptions& opt);
// Credentials of the instance's role from the metadata service at
// `endpoint` ("http://host[:port]").
Result<std::shared_ptr<CredentialsProvider>> InstanceMetadataCredentials(const std::string& endpoint,
                                                                         const ProviderOptions& opt);
// The first source of the order above that is configured. The environment
// and the files are read now; the endpoints are asked at the first
// Retrieve.
Result<std::shared_ptr<CredentialsProvider>> DefaultCredentials(const Settings& settings, const ProviderOptions& opt);

// A container credentials URL must be https, or http to a loopback address
// or to the container endpoints' own link-local addresses.
base::Error CheckContainerURL(std::string_view url);

}  // namespace tarnwell::s3
