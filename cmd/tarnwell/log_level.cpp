#include "cmd/tarnwell/log_level.h"

#include "base/format.h"

namespace tarnwell::cmd {

base::Result<base::Level> ParseLogLevel(const std::string& s) {
  if (s == "trace") return base::Level::kTrace;
  if (s == "debug") return base::Level::kDebug;
  if (s == "info") return base::Level::kInfo;
  if (s == "warn") return base::Level::kWarn;
  if (s == "error") return base::Level::kError;
  return base::Errorf("invalid -log-level %q: want trace, debug, info, warn or error", s);
}

}  // namespace tarnwell::cmd
