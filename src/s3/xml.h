// The little XML the S3 API speaks: its answers are flat documents of known
// elements (ListBucketResult, Error, InitiateMultipartUploadResult, ...),
// read here by element name without a general parser; and the one request
// body it takes (CompleteMultipartUpload), written with escaped text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::s3 {

// The raw contents of every <name>...</name> (or <name/>, empty) in `xml`, in
// order; elements of that name are not expected to nest.
std::vector<std::string_view> XMLElements(std::string_view xml, std::string_view name);
// The text of the first such element, entities decoded; "" when there is none.
std::string XMLText(std::string_view xml, std::string_view name);
// Character data with the five predefined entities and numeric references
// decoded (an unknown entity is kept as it is).
std::string XMLUnescape(std::string_view s);
// &, <, >, " and ' escaped.
std::string XMLEscape(std::string_view s);

}  // namespace tarnwell::s3
