// First-value JSON reading and kind conversions.
#include "service/json_reply.h"

#include <charconv>
#include <cmath>
#include <vector>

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

// Builds the value the parser reports, as the library's own parse does (a repeated member
// keeps its last value), and keeps the text of the first error.
class ValueBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit ValueBuilder(Json& root) : m_root(root) {}

    bool null() override { return Put(nullptr); }
    bool boolean(bool v) override { return Put(v); }
    bool number_integer(number_integer_t v) override { return Put(v); }
    bool number_unsigned(number_unsigned_t v) override { return Put(v); }
    bool number_float(number_float_t v, const string_t&) override { return Put(v); }
    bool string(string_t& v) override { return Put(std::move(v)); }
    bool binary(binary_t& v) override { return Put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return Open(Json::object()); }
    bool key(string_t& name) override
    {
        m_member = &(*m_open.back())[name];
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(Json::array()); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception& e) override
    {
        m_error = e.what();
        return false;
    }

    const std::string& Error() const { return m_error; }

private:
    // Where the next value goes: the root, the end of the open array, or the member just named.
    Json* Place(Json v)
    {
        if (m_open.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *m_member = std::move(v);
        return m_member;
    }
    bool Put(Json v)
    {
        Place(std::move(v));
        return true;
    }
    bool Open(Json container)
    {
        m_open.push_back(Place(std::move(container)));
        return true;
    }
    bool Close()
    {
        m_open.pop_back();
        return true;
    }

    Json& m_root;
    std::vector<Json*> m_open; // the objects and arrays not closed yet, outermost first
    Json* m_member = nullptr;
    std::string m_error;
};

} // namespace

std::string CompactJson(const OrderedJson& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

velmora::Expected<std::optional<Json>> ReadReply(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::optional<Json>();
    Json value;
    ValueBuilder builder(value);
    // Not strict: the parser stops after the first complete value. Straight from the text:
    // no stream (nor the locale code streams bring along).
    if (!Json::sax_parse(text.data() + first, text.data() + text.size(), &builder, Json::input_format_t::json,
                         false))
        return velmora::Status::Failed(builder.Error()); // also a number too large for a double (out_of_range)
    return std::optional<Json>(std::move(value));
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
