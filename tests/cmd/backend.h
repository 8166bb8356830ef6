// The store a command test keeps its replica in, the one parameter of every
// test that runs against each store. Adding a store: its enumerator, its
// entry in kBackends (name and the scheme of its URLs) and, in
// StartBackendServer, its test server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "testkit/gcs_server.h"

namespace cmdtest {

enum class Backend { kDirectory, kCloudStorage };

struct BackendInfo {
  Backend backend;
  const char* name;  // a test name's suffix, and what SCOPED_TRACE says
};

inline constexpr BackendInfo kBackends[] = {
    {Backend::kDirectory, "Directory"},
    {Backend::kCloudStorage, "CloudStorage"},
};

inline std::string BackendName(Backend b) {
  for (const BackendInfo& i : kBackends) {
    if (i.backend == b) return i.name;
  }
  return "Unknown";
}

// Every backend, for INSTANTIATE_TEST_SUITE_P(..., AllBackends(), BackendTestName).
inline auto AllBackends() {
  return ::testing::ValuesIn([] {
    std::vector<Backend> out;
    for (const BackendInfo& i : kBackends) out.push_back(i.backend);
    return out;
  }());
}
inline std::string BackendTestName(const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); }

// The test server a backend's replica lives in, with `bucket` made; null
// for a directory.
inline base::Result<std::unique_ptr<testkit::GCSServer>> StartBackendServer(Backend b, const std::string& bucket) {
  if (b == Backend::kDirectory) return std::unique_ptr<testkit::GCSServer>();
  auto s = testkit::GCSServer::Start();
  if (!s) return s.error();
  (*s)->CreateBucket(bucket);
  return std::move(*s);
}

}  // namespace cmdtest
