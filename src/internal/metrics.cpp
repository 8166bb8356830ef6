#include "internal/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "base/format.h"

namespace tarnwell::internal {

using base::Error;
using base::Errorf;

namespace {

bool validName(const std::string& s, bool colonAllowed) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendSample(std::string& out, const std::string& name, std::string_view suffix, const std::string& labels,
                  const std::string& value) {
  out += name;
  out += suffix;
  if (!labels.empty()) {
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Adds `le` to a label text that may be empty.
std::string withLe(const std::string& labels, const std::string& bound) {
  std::string s = labels.empty() ? "{" : labels + ",";
  s += "le=\"" + bound + "\"";
  return s;
}

std::string_view kindName(MetricKind k) {
  switch (k) {
    case MetricKind::kCounter: return "counter";
    case MetricKind::kGauge: return "gauge";
    case MetricKind::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string FormatMetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  // Shortest round-trip digits, then the layout choice of a %g with
  // precision 6: exponent form when the exponent is < -4 or >= 6.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  std::string digits;
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += mant.substr(neg ? 1 : 0);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + ebuf;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0');
  return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

// --- series ------------------------------------------------------------------

void Counter::Add(double v) {
  if (v > 0) v_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bucket whose bound is >= v; NaN fits only the +Inf bucket.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  base::MutexLock lk(mu_);
  counts_[i]++;
  sum_ += v;
}

Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  base::MutexLock lk(mu_);
  uint64_t total = 0;
  for (uint64_t c : counts_) {
    total += c;
    s.cumulative.push_back(total);
  }
  s.count = total;
  s.sum = sum_;
  return s;
}

// --- families ----------------------------------------------------------------

MetricFamily::MetricFamily(std::string name, std::string help, std::vector<std::string> labels, MetricKind kind)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), kind_(kind) {
  byName_.resize(labels_.size());
  std::iota(byName_.begin(), byName_.end(), size_t{0});
  std::sort(byName_.begin(), byName_.end(), [this](size_t a, size_t b) { return labels_[a] < labels_[b]; });
}

std::string MetricFamily::labelText(const std::vector<std::string>& values) const {
  if (values.empty()) return {};
  std::string s = "{";
  for (size_t k = 0; k < byName_.size(); ++k) {
    if (k > 0) s += ',';
    s += labels_[byName_[k]];
    s += "=\"";
    appendEscaped(s, values[byName_[k]], true);
    s += '"';
  }
  return s;
}

std::vector<std::string> MetricFamily::sortKey(const std::vector<std::string>& values) const {
  std::vector<std::string> key;
  for (size_t i : byName_) key.push_back(values[i]);
  return key;
}

Error MetricFamily::checkValues(const std::vector<std::string>& values) const {
  if (values.size() == labels_.size()) return Error();
  return Errorf("inconsistent label cardinality for %s: expected %d label values but got %d", name_, labels_.size(),
                values.size());
}

template <typename M>
M& MetricVec<M>::WithLabelValues(const std::vector<std::string>& values) {
  auto m = GetMetricWithLabelValues(values);
  if (!m) {
    std::fprintf(stderr, "metrics: %s\n", m.error().message().c_str());
    std::abort();
  }
  return **m;
}

template <typename M>
void MetricVec<M>::AppendText(std::string& out) const {
  base::MutexLock lk(mu_);
  if (series_.empty()) return;
  out += "# HELP " + name() + " ";
  appendEscaped(out, help(), false);
  out += "\n# TYPE " + name() + " ";
  out += kindName(kind());
  out += '\n';
  std::vector<std::pair<std::vector<std::string>, const std::pair<const std::vector<std::string>, std::unique_ptr<M>>*>>
      ordered;
  for (const auto& entry : series_) ordered.emplace_back(sortKey(entry.first), &entry);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, entry] : ordered) appendSeries(out, entry->first, *entry->second);
}

template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

void CounterVec::appendSeries(std::string& out, const std::vector<std::string>& values, const Counter& m) const {
  appendSample(out, name(), "", labelText(values), FormatMetricValue(m.Value()));
}

void GaugeVec::appendSeries(std::string& out, const std::vector<std::string>& values, const Gauge& m) const {
  appendSample(out, name(), "", labelText(values), FormatMetricValue(m.Value()));
}

void HistogramVec::appendSeries(std::string& out, const std::vector<std::string>& values, const Histogram& m) const {
  Histogram::Snapshot s = m.Snap();
  std::string labels = labelText(values);
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    std::string bound = i < bounds_.size() ? FormatMetricValue(bounds_[i]) : "+Inf";
    appendSample(out, name(), "_bucket", withLe(labels, bound), std::to_string(s.cumulative[i]));
  }
  appendSample(out, name(), "_sum", labels, FormatMetricValue(s.sum));
  appendSample(out, name(), "_count", labels, std::to_string(s.count));
}

// --- registry ----------------------------------------------------------------

Error Registry::checkNew(const std::string& name, const std::vector<std::string>& labels) const {
  if (!validName(name, true)) return Errorf("invalid metric name %q", name);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!validName(labels[i], false) || labels[i].starts_with("__")) {
      return Errorf("invalid label name %q in metric %s", labels[i], name);
    }
    if (std::find(labels.begin(), labels.begin() + static_cast<ptrdiff_t>(i), labels[i]) !=
        labels.begin() + static_cast<ptrdiff_t>(i)) {
      return Errorf("duplicate label name %q in metric %s", labels[i], name);
    }
  }
  if (families_.contains(name)) return Errorf("duplicate metrics collector registration attempted: %s", name);
  return Error();
}

base::Result<CounterVec*> Registry::NewCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  base::MutexLock lk(mu_);
  if (Error err = checkNew(name, labels)) return err;
  auto fam = std::make_unique<CounterVec>(name, std::move(help), std::move(labels));
  CounterVec* p = fam.get();
  families_.emplace(std::move(name), std::move(fam));
  return p;
}

base::Result<GaugeVec*> Registry::NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  base::MutexLock lk(mu_);
  if (Error err = checkNew(name, labels)) return err;
  auto fam = std::make_unique<GaugeVec>(name, std::move(help), std::move(labels));
  GaugeVec* p = fam.get();
  families_.emplace(std::move(name), std::move(fam));
  return p;
}

base::Result<HistogramVec*> Registry::NewHistogramVec(std::string name, std::string help,
                                                      std::vector<std::string> labels, std::vector<double> bounds) {
  base::MutexLock lk(mu_);
  if (Error err = checkNew(name, labels)) return err;
  if (std::find(labels.begin(), labels.end(), "le") != labels.end()) {
    return Errorf("histogram %s: \"le\" is reserved for bucket bounds", name);
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return Errorf("histogram %s: bucket bounds must be strictly ascending", name);
    }
  }
  // The +Inf bucket is always there; a bound of +Inf would repeat it.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  auto fam = std::make_unique<HistogramVec>(name, std::move(help), std::move(labels), std::move(bounds));
  HistogramVec* p = fam.get();
  families_.emplace(std::move(name), std::move(fam));
  return p;
}

std::string Registry::ExpositionText() const {
  base::MutexLock lk(mu_);
  std::string out;
  for (const auto& [name, fam] : families_) fam->AppendText(out);
  return out;
}

Error Registry::WriteExposition(base::Writer& w) const { return base::WriteAll(w, base::AsBytes(ExpositionText())); }

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: series may be updated during exit
  return *r;
}

namespace {

template <typename T>
T& mustRegister(base::Result<T*> r) {
  if (!r) {
    std::fprintf(stderr, "metrics: %s\n", r.error().message().c_str());
    std::abort();
  }
  return **r;
}

}  // namespace

CounterVec& RegisterCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  return mustRegister(DefaultRegistry().NewCounterVec(std::move(name), std::move(help), std::move(labels)));
}

GaugeVec& RegisterGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  return mustRegister(DefaultRegistry().NewGaugeVec(std::move(name), std::move(help), std::move(labels)));
}

HistogramVec& RegisterHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                   std::vector<double> bounds) {
  return mustRegister(
      DefaultRegistry().NewHistogramVec(std::move(name), std::move(help), std::move(labels), std::move(bounds)));
}

}  // namespace tarnwell::internal
