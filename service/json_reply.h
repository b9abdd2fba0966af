// Reading the vendor API's replies: the first JSON value of the text, and the getters
// with defaults that convert between kinds.
#pragma once

#include "base/status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace rotulana::service {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A request body: compact, members in the order they were added, strings escaped where
// JSON needs it and otherwise kept byte for byte.
std::string CompactJson(const OrderedJson& value);

// A member that cannot be read as the kind asked for (null, array, object, a string that
// is no integer...): raised by the getters below, caught by the readers of the replies.
class JsonConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the first JSON value of the text; what follows it is ignored. An empty text, or
// blanks only, is no value (nullopt) and no error. Fails with the parser's text when the
// text is not JSON: bad syntax, or a number beyond what a double holds.
velmora::Expected<std::optional<Json>> ReadReply(const std::string& text);

// The object may be absent (nullptr) or not an object: then, as for a missing member, the
// default comes back. Throw JsonConversionError for members that cannot be converted.
bool JsonBool(const Json* object, const std::string& name, bool def);
std::string JsonStr(const Json* object, const std::string& name, const std::string& def);
std::int32_t JsonInt(const Json* object, const std::string& name, std::int32_t def);

// The conversions alone, for members known to exist.
bool AsBool(const Json& value, const std::string& name);
std::string AsStr(const Json& value, const std::string& name);
std::int32_t AsInt(const Json& value, const std::string& name);

} // namespace rotulana::service
