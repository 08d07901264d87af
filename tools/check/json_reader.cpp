#include "json_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

struct Reader {
    const std::string& s;
    size_t at;
    std::string error;
};

bool fail(Reader& r, const char* what)
{
    if (r.error.empty())
        r.error = "at byte " + std::to_string(r.at) + ": " + what;
    return false;
}

void space(Reader& r)
{
    while (r.at < r.s.size() && strchr(" \t\r\n", r.s[r.at]) != nullptr && r.s[r.at] != '\0')
        ++r.at;
}

bool take(Reader& r, char c)
{
    space(r);
    if (r.at < r.s.size() && r.s[r.at] == c) {
        ++r.at;
        return true;
    }
    return false;
}

bool word(Reader& r, const char* w)
{
    size_t n = strlen(w);
    if (r.s.compare(r.at, n, w) != 0)
        return fail(r, "not a JSON value");
    r.at += n;
    return true;
}

// The reader recurses, one level a nesting, never past JSON_DEPTH_MAX.
bool readValue(Reader& r, JsonValue& v, int depth); // NOLINT(misc-no-recursion)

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
            return fail(r, "bad \\u escape");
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
        return fail(r, "text not closed");
    char c = r.s[r.at++];
    const char* from = "\"\\/bfnrt";
    if (const char* p = strchr(from, c); p != nullptr && c != '\0') {
        out += "\"\\/\b\f\n\r\t"[p - from];
        return true;
    }
    unsigned code;
    if (c != 'u' || !readHex4(r, code))
        return fail(r, "bad escape");
    if (code >= 0xDC00 && code <= 0xDFFF)
        return fail(r, "a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
        unsigned low;
        if (r.s.compare(r.at, 2, "\\u") != 0)
            return fail(r, "a lone high surrogate");
        r.at += 2;
        if (!readHex4(r, low) || low < 0xDC00 || low > 0xDFFF)
            return fail(r, "a lone high surrogate");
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
            return fail(r, "text not closed");
        unsigned char c = static_cast<unsigned char>(r.s[r.at++]);
        if (c == '"')
            return true;
        if (c < 0x20)
            return fail(r, "a control character in a text");
        if (c == '\\') {
            if (!readEscape(r, out))
                return false;
        } else if (c < 0x80) {
            out += char(c);
        } else if (size_t n = utf8Length(r.s, r.at - 1)) {
            out.append(r.s, r.at - 1, n);
            r.at += n - 1;
        } else {
            return fail(r, "a text that is not UTF-8");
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
        return fail(r, "bad number");
    if (r.at < r.s.size() && r.s[r.at] == '.' && (++r.at, !digits(r)))
        return fail(r, "bad number");
    if (r.at < r.s.size() && (r.s[r.at] == 'e' || r.s[r.at] == 'E')) {
        ++r.at;
        if (r.at < r.s.size() && (r.s[r.at] == '+' || r.s[r.at] == '-'))
            ++r.at;
        if (!digits(r))
            return fail(r, "bad number");
    }
    v.type = JsonType::Number;
    v.text = r.s.substr(from, r.at - from);
    v.number = strtod(v.text.c_str(), nullptr);
    if (!std::isfinite(v.number))
        return fail(r, "a number out of range");
    return true;
}

bool readArray(Reader& r, JsonValue& v, int depth) // NOLINT(misc-no-recursion)
{
    ++r.at;
    v.type = JsonType::Array;
    if (take(r, ']'))
        return true;
    do {
        v.items.emplace_back();
        if (!readValue(r, v.items.back(), depth + 1))
            return false;
    } while (take(r, ','));
    return take(r, ']') || fail(r, "expected ',' or ']'");
}

bool readObject(Reader& r, JsonValue& v, int depth) // NOLINT(misc-no-recursion)
{
    ++r.at;
    v.type = JsonType::Object;
    if (take(r, '}'))
        return true;
    do {
        space(r);
        if (r.at >= r.s.size() || r.s[r.at] != '"')
            return fail(r, "expected a member name");
        std::string name;
        if (!readText(r, name))
            return false;
        for (const auto& m : v.members)
            if (m.first == name)
                return fail(r, "a member named twice");
        if (!take(r, ':'))
            return fail(r, "expected ':'");
        v.members.emplace_back(name, JsonValue());
        if (!readValue(r, v.members.back().second, depth + 1))
            return false;
    } while (take(r, ','));
    return take(r, '}') || fail(r, "expected ',' or '}'");
}

bool readValue(Reader& r, JsonValue& v, int depth) // NOLINT(misc-no-recursion)
{
    if (depth > JSON_DEPTH_MAX)
        return fail(r, "nested too deep");
    space(r);
    if (r.at >= r.s.size())
        return fail(r, "the document ends early");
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
        return word(r, "true");
    case 'f':
        v.type = JsonType::Boolean;
        return word(r, "false");
    case 'n':
        return word(r, "null");
    default:
        if (r.s[r.at] == '-' || (r.s[r.at] >= '0' && r.s[r.at] <= '9'))
            return readNumber(r, v);
        return fail(r, "not a JSON value");
    }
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
    space(r);
    if (ok && r.at != text.size())
        ok = fail(r, "text after the document");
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

// As deep as the document read, which the reader bounds.
std::string writeJson(const JsonValue& v) // NOLINT(misc-no-recursion)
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
