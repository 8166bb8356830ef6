// The replica client for a replica kept as objects in an S3 bucket (type
// "s3"): the object-store replica client (objstore/replica_client.h) over
// s3::Client. Objects are written under "If-None-Match: *", so nothing stored
// is ever replaced; a store that does not support that write is refused.
//
// Settings, as AWS's own tools read them, then the URL's query:
//   region     ?region=, AWS_REGION, AWS_DEFAULT_REGION, the profile's
//              region; else us-east-1
//   endpoint   ?endpoint=, AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the
//              profile's endpoint_url; else AWS
//   addressing ?path-style=true|false, the profile's s3 addressing_style
//              (path or virtual); by default virtual-hosted on AWS
//              (path-style for a bucket that a host name cannot carry) and
//              path-style at any other endpoint
//   overwrites ?conditional-writes=probe|trusted|unsupported: the store is
//              probed before the first write and refused when it lets an
//              overwrite through, unless the URL says it is trusted, or that
//              the store lacks the condition (then each name is checked with
//              a HEAD before it is written)
//   credentials s3/credentials.h: environment, profile, container and
//              instance metadata
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "objstore/replica_client.h"
#include "s3/client.h"
#include "s3/credentials.h"

namespace tarnwell::s3 {

inline constexpr const char* ReplicaClientType = "s3";

enum class ConditionalWrites { kProbe, kTrusted, kUnsupported };

class ReplicaClient final : public objstore::ReplicaClient {
 public:
  ReplicaClient();

  // From the URL's query; empty or absent: from the environment.
  std::string Endpoint;
  std::string Region;
  std::optional<bool> PathStyle;
  // ?conditional-writes=probe|trusted|unsupported (probe unless set): the
  // store is probed before the first upload, trusted to refuse overwrites,
  // or known not to (ClientOptions::conditionalWritesUnsupported).
  std::optional<ConditionalWrites> Conditional;

  // Retries, timeouts and part sizes for the client Init creates; the
  // bucket, endpoint, region and credentials are filled in there.
  ClientOptions Options;

  // With the endpoint, region and addressing the URL named, so that a
  // replica recorded by its URL is reopened at the same store.
  std::string URL() const override;

 private:
  Result<std::shared_ptr<objstore::Store>> openStore(const Context& ctx, const base::Logger& logger) override;
};

std::shared_ptr<ReplicaClient> NewReplicaClient();

// The options the client of a replica gets from its own settings and AWS's
// (credentials aside).
Result<ClientOptions> ResolveOptions(const ReplicaClient& c, const Settings& settings);

// The factory registered under "s3": the URL's host is the bucket, its path
// the replica root; the query may name endpoint, region and path-style.
Result<std::shared_ptr<tarnwell::ReplicaClient>> NewReplicaClientFromURL(const std::string& scheme,
                                                                         const std::string& host,
                                                                         const std::string& urlPath,
                                                                         const std::optional<URLValues>& query,
                                                                         const std::optional<URLUserinfo>& userinfo);

// Registers the factory under "s3"; it also runs at start-up.
void RegisterS3ReplicaClient();

}  // namespace tarnwell::s3
