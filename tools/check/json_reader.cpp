#include "json_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
    const std::string& s;
    size_t at;
    std::string error;

    bool fail(const char* what)
    {
        if (error.empty())
            error = "at byte " + std::to_string(at) + ": " + what;
        return false;
    }
    void space()
    {
        while (at < s.size() && strchr(" \t\r\n", s[at]) != nullptr && s[at] != '\0')
            ++at;
    }
    bool take(char c)
    {
        space();
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool word(const char* w)
    {
        size_t n = strlen(w);
        if (s.compare(at, n, w) != 0)
            return fail("not a JSON value");
        at += n;
        return true;
    }
};

bool readValue(Reader& r, JsonValue& v, int depth);

int hexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

bool readHex4(Reader& r, unsigned& code)
{
    code = 0;
    for (int i = 0; i < 4; ++i, ++r.at) {
        int d = r.at < r.s.size() ? hexDigit(r.s[r.at]) : -1;
        if (d < 0)
            return r.fail("bad \\u escape");
        code = code << 4 | unsigned(d);
    }
    return true;
}

void putUtf8(std::string& out, unsigned c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool readEscape(Reader& r, std::string& out)
{
    if (r.at >= r.s.size())
        return r.fail("text not closed");
    char c = r.s[r.at++];
    const char* from = "\"\\/bfnrt";
    const char* to = "\"\\/\b\f\n\r\t";
    if (const char* p = strchr(from, c); p != nullptr && c != '\0') {
        out += to[p - from];
        return true;
    }
    unsigned code;
    if (c != 'u' || !readHex4(r, code))
        return r.fail("bad escape");
    if (code >= 0xDC00 && code <= 0xDFFF)
        return r.fail("a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
        unsigned low;
        if (r.s.compare(r.at, 2, "\\u") != 0)
            return r.fail("a lone high surrogate");
        r.at += 2;
        if (!readHex4(r, low) || low < 0xDC00 || low > 0xDFFF)
            return r.fail("a lone high surrogate");
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    putUtf8(out, code);
    return true;
}

bool readText(Reader& r, std::string& out)
{
    ++r.at; // the opening quote
    for (;;) {
        if (r.at >= r.s.size())
            return r.fail("text not closed");
        unsigned char c = static_cast<unsigned char>(r.s[r.at++]);
        if (c == '"')
            return true;
        if (c < 0x20)
            return r.fail("a control character in a text");
        if (c == '\\') {
            if (!readEscape(r, out))
                return false;
        } else {
            out += char(c);
        }
    }
}

bool digits(Reader& r)
{
    size_t from = r.at;
    while (r.at < r.s.size() && r.s[r.at] >= '0' && r.s[r.at] <= '9')
        ++r.at;
    return r.at > from;
}

bool readNumber(Reader& r, JsonValue& v)
{
    size_t from = r.at;
    if (r.s[r.at] == '-')
        ++r.at;
    bool zero = r.at < r.s.size() && r.s[r.at] == '0';
    if (!digits(r) || (zero && r.at - from > size_t(1 + (r.s[from] == '-'))))
        return r.fail("bad number");
    if (r.at < r.s.size() && r.s[r.at] == '.' && (++r.at, !digits(r)))
        return r.fail("bad number");
    if (r.at < r.s.size() && (r.s[r.at] == 'e' || r.s[r.at] == 'E')) {
        ++r.at;
        if (r.at < r.s.size() && (r.s[r.at] == '+' || r.s[r.at] == '-'))
            ++r.at;
        if (!digits(r))
            return r.fail("bad number");
    }
    v.type = JsonType::Number;
    v.text = r.s.substr(from, r.at - from);
    v.number = strtod(v.text.c_str(), nullptr);
    if (!std::isfinite(v.number))
        return r.fail("a number out of range");
    return true;
}

bool readArray(Reader& r, JsonValue& v, int depth)
{
    ++r.at;
    v.type = JsonType::Array;
    if (r.take(']'))
        return true;
    do {
        v.items.emplace_back();
        if (!readValue(r, v.items.back(), depth + 1))
            return false;
    } while (r.take(','));
    return r.take(']') || r.fail("expected ',' or ']'");
}

bool readObject(Reader& r, JsonValue& v, int depth)
{
    ++r.at;
    v.type = JsonType::Object;
    if (r.take('}'))
        return true;
    do {
        r.space();
        if (r.at >= r.s.size() || r.s[r.at] != '"')
            return r.fail("expected a member name");
        std::string name;
        if (!readText(r, name))
            return false;
        for (const auto& m : v.members)
            if (m.first == name)
                return r.fail("a member named twice");
        if (!r.take(':'))
            return r.fail("expected ':'");
        v.members.emplace_back(name, JsonValue());
        if (!readValue(r, v.members.back().second, depth + 1))
            return false;
    } while (r.take(','));
    return r.take('}') || r.fail("expected ',' or '}'");
}

bool readValue(Reader& r, JsonValue& v, int depth)
{
    if (depth > JSON_DEPTH_MAX)
        return r.fail("nested too deep");
    r.space();
    if (r.at >= r.s.size())
        return r.fail("the document ends early");
    switch (r.s[r.at]) {
    case '{':
        return readObject(r, v, depth);
    case '[':
        return readArray(r, v, depth);
    case '"':
        v.type = JsonType::Text;
        return readText(r, v.text);
    case 't':
        v.type = JsonType::Boolean;
        v.boolean = true;
        return r.word("true");
    case 'f':
        v.type = JsonType::Boolean;
        return r.word("false");
    case 'n':
        return r.word("null");
    default:
        if (r.s[r.at] == '-' || (r.s[r.at] >= '0' && r.s[r.at] <= '9'))
            return readNumber(r, v);
        return r.fail("not a JSON value");
    }
}

// The length of the well-formed UTF-8 sequence at `at`, or 0: no lead byte of one
// (C0, C1 and F5 to FF never are), a byte out of its place's range (overlong forms,
// surrogates, code points past U+10FFFF), or cut short by the end of the text.
size_t utf8Length(const std::string& s, size_t at)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || at + n > s.size())
        return 0;
    // The second byte's range narrows for the leads where the first continuation decides.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    unsigned char second = static_cast<unsigned char>(s[at + 1]);
    if (second < low || second > high)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80)
            return 0;
    return n;
}

std::string quotedText(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else if (c < 0x80) {
            out += char(c);
        } else if (size_t n = utf8Length(s, i)) {
            out += s.substr(i, n);
            i += n - 1;
        } else {
            out += "\\ufffd"; // one for each byte of an ill-formed sequence
        }
    }
    return out + "\"";
}

} // namespace

JsonParse parseJson(const std::string& text)
{
    JsonParse parse = {true, "", {}};
    Reader r = {text, 0, ""};
    bool ok = readValue(r, parse.value, 0);
    r.space();
    if (ok && r.at != text.size())
        ok = r.fail("text after the document");
    if (!ok) {
        parse = {false, r.error, {}};
    }
    return parse;
}

const JsonValue* member(const JsonValue& v, const char* name)
{
    for (const auto& m : v.members)
        if (m.first == name)
            return &m.second;
    return nullptr;
}

std::string writeJson(const JsonValue& v)
{
    std::string out;
    switch (v.type) {
    case JsonType::Null:
        return "null";
    case JsonType::Boolean:
        return v.boolean ? "true" : "false";
    case JsonType::Number:
        return v.text;
    case JsonType::Text:
        return jsonText(v.text);
    case JsonType::Array:
        for (const JsonValue& item : v.items)
            out += (out.empty() ? "" : ",") + writeJson(item);
        return "[" + out + "]";
    case JsonType::Object:
        for (const auto& m : v.members)
            out += (out.empty() ? "" : ",") + jsonText(m.first) + ":" + writeJson(m.second);
        return "{" + out + "}";
    }
    return out;
}

std::string jsonText(const std::string& s)
{
    return quotedText(s);
}
