// MkdirAll creates a directory and every missing parent. New directories take
// the permission bits of a reference directory when one is given, else 0700.
// Both '/' and '\' separate path elements, so that Windows paths written
// either way (and \\?\X: drive prefixes) resolve to the same parents.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace tarnwell::internal {

// Succeeds when `path` already is a directory (or another process creates it
// meanwhile). An existing non-directory fails with "mkdir <path>: not a
// directory" carrying ENOTDIR.
base::Error MkdirAll(const std::string& path, const std::optional<base::FileStat>& fi);

}  // namespace tarnwell::internal
