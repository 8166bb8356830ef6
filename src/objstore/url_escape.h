// Percent-encoding for the URLs of the object stores' APIs and for
// form-encoded token requests.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::objstore {

// Percent-encodes every byte except the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~"): the form of an object name as one
// path segment ("a/b c" -> "a%2Fb%20c"), of a query value and of a
// form-encoded field.
std::string EscapeComponent(std::string_view s);

// ASCII letters in lower case; other bytes unchanged.
std::string lowerASCII(std::string_view s);

}  // namespace tarnwell::objstore
