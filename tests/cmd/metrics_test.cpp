// The metrics endpoint of tarnwell replicate, end to end: a real replicating
// process under a writer process's workload, scraped over HTTP; the address
// it binds when given no host; what it does with an address in use or one it
// cannot parse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A quote and a backslash in the path: the db label must carry them escaped.
    dir_ = scratch_.path() + "/shop \"eu\\1\"";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    db_ = dir_ + "/app.db";
    replica_ = scratch_.path() + "/replica";
  }

  RunSpec Spec(const std::string& binary, std::vector<std::string> args) const {
    RunSpec s = dirs_.Spec(std::move(args));
    s.binary = BuiltPath(binary);
    return s;
  }
  std::vector<std::string> ReplicateArgs(const std::string& addr) const {
    return {"replicate", "-interval", "50ms", "-sync-interval", "50ms", "-metrics-addr", addr, db_, replica_};
  }

  // The address of the "serving metrics" log line, once the child has
  // written it.
  static std::optional<std::pair<std::string, int>> LoggedAddress(const std::string& err) {
    static const std::regex re(R"(msg="serving metrics" addr=([0-9.]+):([0-9]+))");
    std::smatch m;
    if (!std::regex_search(err, m, re)) return std::nullopt;
    return std::make_pair(m[1].str(), std::stoi(m[2].str()));
  }

  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
  std::string dir_, db_, replica_;
};

// The value of the sample line `series` in an exposition, if it is there.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return std::nullopt;
}

// The status of an answer, or -1 when there was none.
int Status(const httplib::Result& r) { return r ? r->status : -1; }

// The first IPv4 address of this machine that is not a loopback one.
std::optional<std::string> NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// Whether a TCP connection to host:port is accepted.
bool Connects(const std::string& host, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST_F(MetricsTest, ServesTheEngineFamiliesForItsDatabaseOnLoopback) {
  ASSERT_EQ(cmdtest::Run(Spec("sqlite-writer", {"init", db_})).status, 0);
  const auto startedAt = std::chrono::system_clock::now();
  // No host: loopback only.
  auto c = Child::Start(Spec("tarnwell", ReplicateArgs(":0")));
  std::optional<std::pair<std::string, int>> addr;
  ASSERT_TRUE(WaitFor([&] { return (addr = LoggedAddress(c->StderrSoFar())) || !c->Running(); }, minutes(3)));
  ASSERT_TRUE(addr) << c->Wait().err;
  EXPECT_EQ(addr->first, "127.0.0.1");
  const int port = addr->second;

  RunResult w = cmdtest::Run(Spec("sqlite-writer", {"run", db_, "0", "200", "7"}));
  ASSERT_EQ(w.status, 0) << w.err;

  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::seconds(30));
  cli.set_read_timeout(std::chrono::seconds(60));
  // The label value as the exposition writes it: backslash and quote escaped.
  std::string escaped;
  for (char ch : dir_) {
    if (ch == '\\' || ch == '"') escaped += '\\';
    escaped += ch;
  }
  const std::string db = "{db=\"" + escaped + "/app.db\"}";

  // The snapshot is TXID 1; the writer's transactions come in later cycles.
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + minutes(3);
  for (;;) {
    auto res = cli.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    body = res->body;
    auto txid = Sample(body, "tarnwell_txid" + db);
    auto uploaded = Sample(body, "tarnwell_replica_txid" + db);
    if (txid && *txid >= 2 && uploaded && *uploaded >= 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << body;
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (const char* family : {"tarnwell_txid", "tarnwell_db_size", "tarnwell_wal_size"}) {
    EXPECT_NE(body.find(std::string("# TYPE ") + family + " gauge\n"), std::string::npos) << family;
  }
  EXPECT_NE(body.find("# HELP tarnwell_sync_count Number of sync operations performed\n"
                      "# TYPE tarnwell_sync_count counter\n"),
            std::string::npos)
      << body;
  EXPECT_GT(Sample(body, "tarnwell_sync_count" + db).value_or(0), 0) << body;
  EXPECT_GT(Sample(body, "tarnwell_db_size" + db).value_or(0), 0) << body;
  EXPECT_GT(Sample(body, "tarnwell_total_wal_bytes" + db).value_or(0), 0) << body;
  // The gauges an alert compares with the time: both after the command
  // started, in seconds since the epoch.
  const double started = std::chrono::duration<double>(startedAt.time_since_epoch()).count();
  for (const char* family : {"tarnwell_last_capture_timestamp_seconds", "tarnwell_last_upload_timestamp_seconds"}) {
    EXPECT_GE(Sample(body, family + db).value_or(0), started - 1) << family << "\n" << body;
  }
  // A directory replica's operations are counted as a bucket's are.
  EXPECT_GE(Sample(body, "tarnwell_replica_operation_total{operation=\"PUT\",replica_type=\"file\"}").value_or(0), 2)
      << body;
  EXPECT_GE(Sample(body, "tarnwell_replica_operation_bytes{operation=\"PUT\",replica_type=\"file\"}").value_or(0), 1)
      << body;
  EXPECT_GE(Sample(body, "tarnwell_replica_operation_total{operation=\"LIST\",replica_type=\"file\"}").value_or(0), 1)
      << body;

  // GET /metrics and nothing else.
  EXPECT_EQ(Status(cli.Get("/")), 404);
  EXPECT_EQ(Status(cli.Get("/metrics/x")), 404);
  EXPECT_EQ(Status(cli.Post("/metrics", "x=1", "text/plain")), 404);
  EXPECT_EQ(Status(cli.Head("/metrics")), 200);

  if (auto ip = NonLoopbackIPv4()) {
    EXPECT_FALSE(Connects(*ip, port)) << "metrics reachable at " << *ip;
  }

  c->Signal(SIGINT);
  RunResult r = c->Wait(minutes(3));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("metrics server stopped"), std::string::npos) << r.err;
}

// A client that trickles its request a byte at a time, for as long as the
// server keeps its connection, does not hold the command's exit.
TEST_F(MetricsTest, ATricklingClientDoesNotHoldTheExit) {
  ASSERT_EQ(cmdtest::Run(Spec("sqlite-writer", {"init", db_})).status, 0);
  auto c = Child::Start(Spec("tarnwell", ReplicateArgs(":0")));
  std::optional<std::pair<std::string, int>> addr;
  ASSERT_TRUE(WaitFor([&] { return (addr = LoggedAddress(c->StderrSoFar())) || !c->Running(); }, minutes(3)));
  ASSERT_TRUE(addr) << c->Wait().err;

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(addr->second));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
  ASSERT_EQ(::send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    while (!done && ::send(s, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(milliseconds(200));
  });

  c->Signal(SIGINT);
  RunResult r = c->Wait(minutes(3));
  done = true;
  trickle.join();
  ::close(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("msg=stopped"), std::string::npos) << r.err;
}

TEST_F(MetricsTest, AddressInUseEndsTheCommandBeforeItTouchesAnything) {
  // SO_REUSEPORT on the holder: a server that set it too would share the
  // port without a word.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  RunResult r = Child::Start(Spec("tarnwell", ReplicateArgs("localhost:" + std::to_string(port))))->Wait(minutes(3));
  ::close(holder);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("-metrics-addr: listen 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Entries(scratch_.path()), (std::vector<std::string>{"out", "shop \"eu\\1\"", "staging", "tmp"}));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{});
}

TEST_F(MetricsTest, AnAddressThatDoesNotParseIsAUsageError) {
  for (const char* addr : {"9090", "localhost", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", "127.0.0.1:-1",
                           "127.0.0.1:9090x", "::1:9090", "[::1:9090", "[]:9090"}) {
    SCOPED_TRACE(addr);
    RunResult r = cmdtest::Run(Spec("tarnwell", ReplicateArgs(addr)));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("invalid -metrics-addr"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{});
  EXPECT_EQ(Entries(scratch_.path() + "/replica"), std::vector<std::string>{});
}

}  // namespace
}  // namespace cmdtest
