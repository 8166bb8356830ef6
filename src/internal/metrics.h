// A small metrics registry: counter, gauge and histogram families whose
// series are keyed by label values, and the Prometheus text exposition
// (format 0.0.4) of everything registered. A family is registered once per
// process under a unique name; the registry owns it for the process's life,
// so the references it hands out never dangle. Every update is thread-safe.
//
// The program registers its families in one way: RegisterCounterVec,
// RegisterGaugeVec or RegisterHistogramVec (at the bottom), from the unit
// that updates them, at start-up. Registry's own New* functions are for
// registries of their own (tests).
//
// Locks: the registry's, then a family's (the exposition walks the families
// under the first), then a histogram's; nothing is taken the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/thread_annotations.h"

namespace tarnwell::internal {

// Goes only up; negative additions are ignored.
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Counts observations into buckets with the given ascending upper bounds
// (an implicit +Inf bucket follows) and keeps their count and sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  mutable base::Mutex mu_;
  std::vector<uint64_t> counts_ GUARDED_BY(mu_);  // per bucket, not cumulative
  double sum_ GUARDED_BY(mu_) = 0;
};

enum class MetricKind { kCounter, kGauge, kHistogram };

// What every family shares: identity, help, labels and the exposition.
class MetricFamily {
 public:
  MetricFamily(std::string name, std::string help, std::vector<std::string> labels, MetricKind kind);
  virtual ~MetricFamily() = default;
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labels() const { return labels_; }
  MetricKind kind() const { return kind_; }

  // Appends the family's exposition; nothing when it has no series yet.
  virtual void AppendText(std::string& out) const = 0;

 protected:
  // `{a="x",b="y"` with labels in name order, without the closing brace.
  std::string labelText(const std::vector<std::string>& values) const;
  // Label values reordered to name order: the sort key of a series.
  std::vector<std::string> sortKey(const std::vector<std::string>& values) const;
  base::Error checkValues(const std::vector<std::string>& values) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<size_t> byName_;  // label indexes in name order
  MetricKind kind_;
};

// A family of series of metric M, one per combination of label values.
template <typename M>
class MetricVec : public MetricFamily {
 public:
  using MetricFamily::MetricFamily;

  // The series for `values` (one per label, in declaration order), created
  // on first use; a wrong number of values is an error.
  base::Result<M*> GetMetricWithLabelValues(const std::vector<std::string>& values) {
    if (base::Error err = checkValues(values)) return err;
    base::MutexLock lk(mu_);
    auto [it, added] = series_.try_emplace(values);
    if (added) it->second = newMetric();
    return it->second.get();
  }
  // The same for label values known to be right; a wrong count is a
  // programming error and aborts the process.
  M& WithLabelValues(const std::vector<std::string>& values);

  void AppendText(std::string& out) const override;

 protected:
  virtual std::unique_ptr<M> newMetric() const = 0;
  // Appends the sample lines of one series.
  virtual void appendSeries(std::string& out, const std::vector<std::string>& values, const M& m) const = 0;

 private:
  mutable base::Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_ GUARDED_BY(mu_);
};

class CounterVec final : public MetricVec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labels)
      : MetricVec(std::move(name), std::move(help), std::move(labels), MetricKind::kCounter) {}

 private:
  std::unique_ptr<Counter> newMetric() const override { return std::make_unique<Counter>(); }
  void appendSeries(std::string& out, const std::vector<std::string>& values, const Counter& m) const override;
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labels)
      : MetricVec(std::move(name), std::move(help), std::move(labels), MetricKind::kGauge) {}

 private:
  std::unique_ptr<Gauge> newMetric() const override { return std::make_unique<Gauge>(); }
  void appendSeries(std::string& out, const std::vector<std::string>& values, const Gauge& m) const override;
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
      : MetricVec(std::move(name), std::move(help), std::move(labels), MetricKind::kHistogram),
        bounds_(std::move(bounds)) {}
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::unique_ptr<Histogram> newMetric() const override { return std::make_unique<Histogram>(bounds_); }
  void appendSeries(std::string& out, const std::vector<std::string>& values, const Histogram& m) const override;

  std::vector<double> bounds_;
};

class Registry {
 public:
  // Each fails on an invalid metric or label name, or when the name is
  // already registered.
  base::Result<CounterVec*> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
  base::Result<GaugeVec*> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels);
  // `bounds` must be strictly ascending; "le" is not a valid label here.
  base::Result<HistogramVec*> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                              std::vector<double> bounds);

  // Every family with at least one series, by name.
  std::string ExpositionText() const;
  base::Error WriteExposition(base::Writer& w) const;

 private:
  base::Error checkNew(const std::string& name, const std::vector<std::string>& labels) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<MetricFamily>> families_ GUARDED_BY(mu_);
};

// The process's registry.
Registry& DefaultRegistry();

// Registers a family of the program in DefaultRegistry(). A name that is
// invalid or already registered is a build mistake, not a condition to run
// on with: the process aborts with the registry's message.
CounterVec& RegisterCounterVec(std::string name, std::string help, std::vector<std::string> labels);
GaugeVec& RegisterGaugeVec(std::string name, std::string help, std::vector<std::string> labels);
HistogramVec& RegisterHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                   std::vector<double> bounds);

// Text form of a sample value: the shortest form that reads back exactly,
// with an exponent from 1e+06 up and below 1e-04 ("3", "0.25", "1.5e+07");
// "+Inf", "-Inf", "NaN".
std::string FormatMetricValue(double v);

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

}  // namespace tarnwell::internal
