#include "internal/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/assert_ok.h"
#include "internal/operation_metrics.h"

namespace tarnwell::internal {
namespace {

TEST(MetricsExpositionTest, CounterSeriesSortedWithLabelsInNameOrder) {
  Registry reg;
  auto c = reg.NewCounterVec("app_ops_total", "Ops done", {"type", "op"});
  ASSERT_TRUE(c);
  (*c)->WithLabelValues({"gs", "PUT"}).Add(2);
  (*c)->WithLabelValues({"gs", "GET"}).Inc();
  (*c)->WithLabelValues({"file", "GET"}).Add(0.5);
  (*c)->WithLabelValues({"file", "GET"}).Add(-7);  // counters never go down
  EXPECT_EQ(reg.ExpositionText(),
            "# HELP app_ops_total Ops done\n"
            "# TYPE app_ops_total counter\n"
            "app_ops_total{op=\"GET\",type=\"file\"} 0.5\n"
            "app_ops_total{op=\"GET\",type=\"gs\"} 1\n"
            "app_ops_total{op=\"PUT\",type=\"gs\"} 2\n");
}

TEST(MetricsExpositionTest, GaugeEscapesHelpAndLabelValues) {
  Registry reg;
  auto g = reg.NewGaugeVec("files_total", "Files\nby \\status \"now\"", {"status"});
  ASSERT_TRUE(g);
  Gauge& odd = (*g)->WithLabelValues({"a\"b\\c\nd"});
  odd.Set(-3);
  odd.Inc();
  (*g)->WithLabelValues({"big"}).Set(1.5e7);
  EXPECT_EQ(reg.ExpositionText(),
            "# HELP files_total Files\\nby \\\\status \"now\"\n"
            "# TYPE files_total gauge\n"
            "files_total{status=\"a\\\"b\\\\c\\nd\"} -2\n"
            "files_total{status=\"big\"} 1.5e+07\n");
}

TEST(MetricsExpositionTest, HistogramBucketsAreCumulativeWithLeLast) {
  Registry reg;
  auto h = reg.NewHistogramVec("lat_seconds", "Latency", {"op"}, {0.01, 0.5, 60});
  ASSERT_TRUE(h);
  Histogram& get = (*h)->WithLabelValues({"GET"});
  for (double v : {0.5, 0.25, 100.0}) get.Observe(v);
  EXPECT_EQ(reg.ExpositionText(),
            "# HELP lat_seconds Latency\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{op=\"GET\",le=\"0.01\"} 0\n"
            "lat_seconds_bucket{op=\"GET\",le=\"0.5\"} 2\n"
            "lat_seconds_bucket{op=\"GET\",le=\"60\"} 2\n"
            "lat_seconds_bucket{op=\"GET\",le=\"+Inf\"} 3\n"
            "lat_seconds_sum{op=\"GET\"} 100.75\n"
            "lat_seconds_count{op=\"GET\"} 3\n");
}

TEST(MetricsExpositionTest, FamiliesByNameAndEmptyOnesLeftOut) {
  Registry reg;
  auto z = reg.NewCounterVec("zeta", "z", {});
  auto a = reg.NewGaugeVec("alpha", "a", {});
  auto unused = reg.NewCounterVec("middle", "m", {"x"});
  ASSERT_TRUE(z && a && unused);
  (*z)->WithLabelValues({}).Inc();
  (*a)->WithLabelValues({}).Set(0.25);
  EXPECT_EQ(reg.ExpositionText(),
            "# HELP alpha a\n# TYPE alpha gauge\nalpha 0.25\n"
            "# HELP zeta z\n# TYPE zeta counter\nzeta 1\n");
  base::BufferWriter w;
  ASSERT_OK(reg.WriteExposition(w));
  EXPECT_EQ(std::string(w.bytes().begin(), w.bytes().end()), reg.ExpositionText());
}

TEST(MetricsRegistryTest, RefusesBadOrRepeatedRegistrations) {
  Registry reg;
  ASSERT_TRUE(reg.NewCounterVec("taken", "h", {"a"}));
  struct Bad {
    const char* what;
    base::Error err;
  };
  const Bad cases[] = {
      {"same name, other kind", reg.NewGaugeVec("taken", "h", {"a"}).error()},
      {"name starting with a digit", reg.NewCounterVec("1abc", "h", {}).error()},
      {"dash in name", reg.NewCounterVec("a-b", "h", {}).error()},
      {"empty name", reg.NewCounterVec("", "h", {}).error()},
      {"reserved label", reg.NewCounterVec("c1", "h", {"__x"}).error()},
      {"space in label", reg.NewCounterVec("c2", "h", {"a b"}).error()},
      {"repeated label", reg.NewCounterVec("c3", "h", {"a", "a"}).error()},
      {"le on a histogram", reg.NewHistogramVec("h1", "h", {"le"}, {1}).error()},
      {"unsorted bounds", reg.NewHistogramVec("h2", "h", {}, {1, 0.5}).error()},
  };
  for (const Bad& c : cases) EXPECT_TRUE(c.err) << c.what;
  EXPECT_EQ(cases[0].err.message(), "duplicate metrics collector registration attempted: taken");
  EXPECT_EQ(reg.ExpositionText(), "");

  auto fam = reg.NewCounterVec("two", "h", {"a", "b"});
  ASSERT_TRUE(fam);
  auto wrong = (*fam)->GetMetricWithLabelValues({"only-one"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "inconsistent label cardinality for two: expected 2 label values but got 1");
}

TEST(MetricsRegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry reg;
  auto c = reg.NewCounterVec("hits", "h", {"t"});
  auto h = reg.NewHistogramVec("obs", "h", {"t"}, {1});
  ASSERT_TRUE(c && h);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        for (int k = 0; k < 5000; ++k) {
          (*c)->WithLabelValues({i % 2 ? "odd" : "even"}).Inc();
          (*h)->WithLabelValues({"all"}).Observe(k % 2);
        }
      });
    }
  }
  EXPECT_EQ((*c)->WithLabelValues({"odd"}).Value(), 20000);
  EXPECT_EQ((*c)->WithLabelValues({"even"}).Value(), 20000);
  Histogram::Snapshot s = (*h)->WithLabelValues({"all"}).Snap();
  EXPECT_EQ(s.count, 40000u);
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{40000, 40000}));
  EXPECT_EQ(s.sum, 20000);
}

TEST(MetricsFormatTest, ValuesReadBackExactlyInTheShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {12345.678, "12345.678"},
      {1e21, "1e+21"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatMetricValue(v), want) << want;
}

TEST(OperationMetricsTest, FamiliesAreRegisteredOnceInTheDefaultRegistry) {
  EXPECT_EQ(&OperationTotalCounterVec(), &OperationTotalCounterVec());
  EXPECT_FALSE(DefaultRegistry().NewCounterVec("tarnwell_replica_operation_total", "again", {"replica_type"}))
      << "a second registration must be refused";

  struct Want {
    MetricFamily* fam;
    const char* name;
    MetricKind kind;
    const char* help;
    std::vector<std::string> labels;
  };
  const Want wants[] = {
      {&OperationTotalCounterVec(),
       "tarnwell_replica_operation_total",
       MetricKind::kCounter,
       "The number of replica operations performed",
       {"replica_type", "operation"}},
      {&OperationBytesCounterVec(),
       "tarnwell_replica_operation_bytes",
       MetricKind::kCounter,
       "The number of bytes used by replica operations",
       {"replica_type", "operation"}},
      {&OperationDurationHistogramVec(),
       "tarnwell_replica_operation_duration_seconds",
       MetricKind::kHistogram,
       "Duration of replica operations by type and operation",
       {"replica_type", "operation"}},
      {&OperationErrorCounterVec(),
       "tarnwell_replica_operation_errors_total",
       MetricKind::kCounter,
       "Number of replica operation errors by type, operation, and error code",
       {"replica_type", "operation", "code"}},
      {&L0RetentionGaugeVec(),
       "tarnwell_l0_retention_files_total",
       MetricKind::kGauge,
       "Number of L0 files by status during retention enforcement",
       {"db", "status"}},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(w.fam->name(), w.name);
    EXPECT_EQ(w.fam->kind(), w.kind) << w.name;
    EXPECT_EQ(w.fam->help(), w.help) << w.name;
    EXPECT_EQ(w.fam->labels(), w.labels) << w.name;
  }
  EXPECT_EQ(OperationDurationHistogramVec().bounds(), (std::vector<double>{0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60}));

  OperationTotalCounterVec().WithLabelValues({"gs", "GET"}).Inc();
  OperationBytesCounterVec().WithLabelValues({"gs", "GET"}).Add(4096);
  const std::string text = DefaultRegistry().ExpositionText();
  for (const char* line : {
           "# TYPE tarnwell_replica_operation_total counter\n"
           "tarnwell_replica_operation_total{operation=\"GET\",replica_type=\"gs\"} 1\n",
           "# TYPE tarnwell_replica_operation_bytes counter\n"
           "tarnwell_replica_operation_bytes{operation=\"GET\",replica_type=\"gs\"} 4096\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarnwell::internal
