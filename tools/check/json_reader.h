// A small strict JSON reader for the documents the service writes: the whole text must be
// one value of RFC 8259's grammar, nested no deeper than a bound, or it is refused with the
// offset and what was wrong. It never throws and never recurses past the bound.
#ifndef LINEDETECT_CHECK_JSON_READER_H
#define LINEDETECT_CHECK_JSON_READER_H

#include <string>
#include <utility>
#include <vector>

enum class JsonType { Null, Boolean, Number, Text, Array, Object };

// NOLINTNEXTLINE(misc-no-recursion): a value holds values, as deep as the reader allows
struct JsonValue {
    JsonType type = JsonType::Null;
    bool boolean = false;
    double number = 0;
    std::string text;                                     // a text's value; a number's token
    std::vector<JsonValue> items;                         // an array's
    std::vector<std::pair<std::string, JsonValue>> members; // an object's, in their order
};

const int JSON_DEPTH_MAX = 16; // the status document nests 4 deep

struct JsonParse {
    bool ok;
    std::string error; // "at byte N: ..."
    JsonValue value;
};

JsonParse parseJson(const std::string& text);

// The member named so, or nullptr (also when v is no object).
const JsonValue* member(const JsonValue& v, const char* name);
// A text as a JSON string: control characters escaped, and U+FFFD for each byte of an
// ill-formed UTF-8 sequence, so that the output is strict UTF-8 whatever the input.
std::string jsonText(const std::string& s);
// The value written back as JSON: numbers as they were written, texts as jsonText writes.
std::string writeJson(const JsonValue& v);

#endif
