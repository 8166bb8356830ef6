#include "s3/replica_client.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "objstore/url_escape.h"

namespace tarnwell::s3 {

ReplicaClient::ReplicaClient() : objstore::ReplicaClient(ReplicaClientType, "S3") {}

Result<ClientOptions> ResolveOptions(const ReplicaClient& c, const Settings& settings) {
  ClientOptions opt = c.Options;
  opt.bucket = c.Bucket;
  opt.region = !c.Region.empty() ? c.Region : settings.region;
  if (opt.region.empty()) opt.region = "us-east-1";
  opt.endpoint = !c.Endpoint.empty() ? c.Endpoint : settings.endpointURL;
  const bool aws = opt.endpoint.empty();
  if (aws) opt.endpoint = AWSEndpoint(opt.region);
  if (c.PathStyle) {
    opt.pathStyle = *c.PathStyle;
  } else if (settings.addressingStyle == "path" || settings.addressingStyle == "virtual") {
    opt.pathStyle = settings.addressingStyle == "path";
  } else {
    opt.pathStyle = !aws || !VirtualHostable(opt.endpoint, opt.bucket);
  }
  const ConditionalWrites mode = c.Conditional.value_or(ConditionalWrites::kProbe);
  opt.checkConditionalWrites = mode == ConditionalWrites::kProbe;
  opt.conditionalWritesUnsupported = mode == ConditionalWrites::kUnsupported;
  return opt;
}

Result<std::shared_ptr<objstore::Store>> ReplicaClient::openStore(const Context&, const base::Logger& logger) {
  auto fail = [&](const Error& err) {
    return base::Errorf("failed to create S3 client (bucket: %s): %w", Bucket, err);
  };
  auto settings = LoadSettings(ProcessEnvironment());
  if (!settings) return fail(settings.error());
  auto opt = ResolveOptions(*this, *settings);
  if (!opt) return fail(opt.error());
  opt->logger = logger;
  if (!opt->credentials) {
    ProviderOptions po;
    po.logger = logger;
    auto provider = DefaultCredentials(*settings, po);
    if (!provider) return fail(provider.error());
    opt->credentials = [p = *provider](const Context& ctx) { return p->Retrieve(ctx); };
    opt->invalidateCredentials = [p = *provider] { p->Invalidate(); };
  }
  auto c = Client::New(std::move(*opt));
  if (!c) return fail(c.error());
  return std::shared_ptr<objstore::Store>(std::move(*c));
}

namespace {

constexpr std::pair<ConditionalWrites, const char*> kConditionalNames[] = {
    {ConditionalWrites::kProbe, "probe"},
    {ConditionalWrites::kTrusted, "trusted"},
    {ConditionalWrites::kUnsupported, "unsupported"},
};

const char* conditionalName(ConditionalWrites c) {
  for (const auto& [v, name] : kConditionalNames) {
    if (v == c) return name;
  }
  return "probe";
}

}  // namespace

std::string ReplicaClient::URL() const {
  std::string u = objstore::ReplicaClient::URL();
  char sep = '?';
  const auto param = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    // ":" and "/" may stand in a query as they are; an endpoint reads better so.
    std::string e = objstore::EscapeComponent(v);
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"%3A", ":"}, {"%2F", "/"}}) {
      for (size_t at; (at = e.find(from)) != std::string::npos;) e.replace(at, 3, to);
    }
    u += sep + std::string(k) + "=" + e;
    sep = '&';
  };
  param("endpoint", Endpoint);
  param("region", Region);
  if (PathStyle) param("path-style", *PathStyle ? "true" : "false");
  if (Conditional) param("conditional-writes", conditionalName(*Conditional));
  return u;
}

std::shared_ptr<ReplicaClient> NewReplicaClient() { return std::make_shared<ReplicaClient>(); }

Result<std::shared_ptr<tarnwell::ReplicaClient>> NewReplicaClientFromURL(const std::string&, const std::string& host,
                                                                         const std::string& urlPath,
                                                                         const std::optional<URLValues>& query,
                                                                         const std::optional<URLUserinfo>& userinfo) {
  if (host.empty()) return Error::New("bucket required for s3 replica URL");
  if (host.starts_with("arn:")) return Error::New("s3 access points are not supported: name the bucket instead");
  // Keys in a URL would end up in shell history and process listings.
  if (userinfo) return Error::New("s3 replica URL must not hold credentials: use the AWS environment or profile");
  auto c = NewReplicaClient();
  c->Bucket = host;
  c->Path = urlPath;
  if (query) {
    for (const auto& [k, v] : *query) {
      const std::string val = v.empty() ? "" : v.back();
      if (k == "endpoint") {
        if (val.find('@') != std::string::npos) {
          return Error::New(
              "s3 replica URL: the endpoint must not hold credentials: use the AWS environment or profile");
        }
        c->Endpoint = val;
      } else if (k == "region") {
        c->Region = val;
      } else if (k == "path-style") {
        if (val != "true" && val != "false") {
          return base::Errorf("s3 replica URL: path-style must be true or false, not %q", val);
        }
        c->PathStyle = val == "true";
      } else if (k == "conditional-writes") {
        for (const auto& [mode, name] : kConditionalNames) {
          if (val == name) c->Conditional = mode;
        }
        if (!c->Conditional) {
          return base::Errorf("s3 replica URL: conditional-writes must be probe, trusted or unsupported, not %q", val);
        }
      } else {
        return base::Errorf(
            "s3 replica URL: unknown option %q (endpoint, region, path-style and conditional-writes are known)", k);
      }
    }
  }
  return std::shared_ptr<tarnwell::ReplicaClient>(std::move(c));
}

void RegisterS3ReplicaClient() { RegisterReplicaClientFactory(ReplicaClientType, NewReplicaClientFromURL); }

namespace {

const bool kRegistered = (RegisterS3ReplicaClient(), true);

}  // namespace

}  // namespace tarnwell::s3
