// The small interface an object store offers the replica client: list a
// prefix from a start name, page after page; read a byte range; write a new
// object with metadata, never replacing one; delete; look at one object. A
// store is an adapter over its service's requests and signing; everything a
// replica keeps in a bucket is written once, in objstore/replica_client.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "objstore/rfc3339.h"

namespace tarnwell::objstore {

using base::Context;
using base::Error;
using base::Result;

// The end of a listing.
extern const Error ErrListDone;  // "objstore: end of listing"

struct ObjectInfo {
  std::string name;
  int64_t size = 0;
  SysTime created{};                                           // when the service stored it
  std::optional<std::map<std::string, std::string>> metadata;  // absent: not known (or none set)
};

// Objects of one listing in byte order of their names, fetched a page at a
// time as they are consumed.
class ObjectLister {
 public:
  virtual ~ObjectLister() = default;
  // The next object, or ErrListDone at the end, or the listing's failure
  // (which it then keeps returning).
  virtual Error Next(ObjectInfo& out) = 0;
  // The objects of the next page, appended to `out` in order, and whether
  // more follow; the listing's failure instead. Not mixed with Next. A
  // lister that does not page gives the rest of the listing as one page.
  virtual Result<bool> NextPage(std::vector<ObjectInfo>& out);
};

struct ListRequest {
  std::string prefix;
  std::string startAt;  // only names >= this; empty: from the first
  // Only names < this; empty: to the last. A store may list past it (the
  // reader then stops at it) but must not stop before it.
  std::string endBefore;
  bool details = true;  // size, creation time and, where the listing has it, metadata
};

// A ranged download. Size() is the object's full size as the service reports it.
class ObjectReader : public base::ReadCloser {
 public:
  virtual int64_t Size() const = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual std::unique_ptr<ObjectLister> List(const Context& ctx, ListRequest req) = 0;
  // Whether a detailed listing carries each object's metadata; when not,
  // Head reads it.
  virtual bool ListsMetadata() const = 0;
  // From `offset`, `length` bytes (0 or less: to the end). A missing object
  // is base::IsNotExist; an offset at or past the end gives an empty stream.
  virtual Result<std::unique_ptr<ObjectReader>> OpenRange(const Context& ctx, const std::string& name, int64_t offset,
                                                          int64_t length) = 0;
  // Stores `size` bytes of `src` as a new object with `metadata`. An existing
  // name is refused by the service, never replaced; a store that cannot make
  // the service refuse fails instead of writing.
  virtual Error Create(const Context& ctx, const std::string& name, const std::map<std::string, std::string>& metadata,
                       base::ReaderAt& src, int64_t size) = 0;
  // A missing object is base::IsNotExist.
  virtual Error Delete(const Context& ctx, const std::string& name) = 0;
  virtual Result<ObjectInfo> Head(const Context& ctx, const std::string& name) = 0;
};

}  // namespace tarnwell::objstore
