// First-value JSON reading and kind conversions.
#include "service/json_reply.h"

#include <charconv>
#include <cmath>

namespace rotulana::service {
namespace {

[[noreturn]] void Fail(const Json& value, const std::string& name, const char* kind)
{
    throw JsonConversionError("member \"" + name + "\" of type " + value.type_name()
                              + " cannot be read as " + kind);
}

const Json* Member(const Json* object, const std::string& name)
{
    if (!object || !object->is_object())
        return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

} // namespace

std::string CompactJson(const OrderedJson& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<Json> ReadReply(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    Json value;
    try {
        // The parser behind "stream >> value", not strict: it stops after the first complete
        // value. Straight from the text: no stream (nor the locale code streams bring along).
        auto input = nlohmann::detail::input_adapter(text.data() + first, text.data() + text.size());
        nlohmann::detail::parser<Json, decltype(input)>(std::move(input)).parse(false, value);
    } catch (const Json::exception& e) {
        // Not only syntax: a number too large for a double fails as out_of_range.
        throw JsonSyntaxError(e.what());
    }
    return value;
}

bool AsBool(const Json& value, const std::string& name)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        if (s == "true" || s == "True" || s == "TRUE")
            return true;
        if (s == "false" || s == "False" || s == "FALSE")
            return false;
    }
    Fail(value, name, "boolean");
}

std::string AsStr(const Json& value, const std::string& name)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    if (value.is_number())
        return value.dump(); // decimal text
    Fail(value, name, "text");
}

std::int32_t AsInt(const Json& value, const std::string& name)
{
    if (value.is_number_integer()) {
        const auto n = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                  : static_cast<double>(value.get<std::int64_t>());
        if (n >= INT32_MIN && n <= INT32_MAX)
            return static_cast<std::int32_t>(n);
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX)
            return static_cast<std::int32_t>(d);
    } else if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    } else if (value.is_string()) {
        const std::string s = value.get<std::string>();
        const char* begin = s.data() + (s.size() > 1 && s[0] == '+' ? 1 : 0);
        std::int32_t n = 0;
        auto [end, ec] = std::from_chars(begin, s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size() && begin != end)
            return n;
    }
    Fail(value, name, "integer");
}

bool JsonBool(const Json* object, const std::string& name, bool def)
{
    const Json* m = Member(object, name);
    return m ? AsBool(*m, name) : def;
}

std::string JsonStr(const Json* object, const std::string& name, const std::string& def)
{
    const Json* m = Member(object, name);
    return m ? AsStr(*m, name) : def;
}

std::int32_t JsonInt(const Json* object, const std::string& name, std::int32_t def)
{
    const Json* m = Member(object, name);
    return m ? AsInt(*m, name) : def;
}

} // namespace rotulana::service
