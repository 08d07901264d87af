#include "log/resource_text.h"

#include <cstring>

namespace {

const int MAX_FIELD = 1000; // widths and precisions beyond a record are refused

const ResourceArg ARG[RESOURCE_ID_COUNT] = {
    ResourceArg::Int,  // 200 verdict good: line index
    ResourceArg::Int,  // 201 verdict trouble: line index
    ResourceArg::Text, // 202 no local port could be bound: error text
    ResourceArg::None, // 203 socket stays blocking
    ResourceArg::Text, // 204 gateway file unreadable: error text
    ResourceArg::Int,  // 205 no address: line index
    ResourceArg::Int,  // 206 no DNS server: line index
    ResourceArg::Int,  // 207 no DNS1: line index
    ResourceArg::Int,  // 208 no DNS2: line index
};

// One array of the texts, each ended by its NUL, in id order: no table of pointers to
// relocate at start.
const char OWN_TEXTS[] = "line %d is good\0"
                         "line %d is in trouble\0"
                         "no local port could be bound: %s\0"
                         "probe socket cannot be made non-blocking\0"
                         "gateway configuration cannot be read: %s\0"
                         "WAN line %d has no address\0"
                         "WAN line %d has no DNS server\0"
                         "WAN line %d has no DNS1\0"
                         "WAN line %d has no DNS2";

bool readField(const char*& p)
{
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > MAX_FIELD)
            return false;
    }
    return true;
}

bool takesOnly(const char* text, ResourceArg want)
{
    int conversions = 0;
    for (const char* p = text; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && strchr("-+ #0", *p))
            ++p;
        if (!readField(p))
            return false;
        if (*p == '.') {
            ++p;
            if (!readField(p))
                return false;
        }
        ResourceArg got = (*p == 'd' || *p == 'i') ? ResourceArg::Int
                          : *p == 's'              ? ResourceArg::Text
                                                   : ResourceArg::None;
        if (got == ResourceArg::None || got != want)
            return false;
        ++conversions;
    }
    return conversions == (want == ResourceArg::None ? 0 : 1);
}

} // namespace

ResourceArg resourceArg(int id)
{
    int index = id - RESOURCE_FIRST_ID;
    return index >= 0 && index < RESOURCE_ID_COUNT ? ARG[index] : ResourceArg::None;
}

const char* resourceArgText(ResourceArg arg)
{
    return arg == ResourceArg::Int ? "%d" : arg == ResourceArg::Text ? "%s" : "no conversion";
}

const char* resourceArgMeaning(ResourceArg arg)
{
    return arg == ResourceArg::Int    ? "the line index"
           : arg == ResourceArg::Text ? "an error text"
                                      : "nothing";
}

bool resourceTextFits(int id, const char* text, size_t length)
{
    return length <= RESOURCE_TEXT_MAX && memchr(text, '\0', length) == nullptr &&
           takesOnly(text, resourceArg(id));
}

const char* resourceOwnText(int id)
{
    int index = id - RESOURCE_FIRST_ID;
    if (index < 0 || index >= RESOURCE_ID_COUNT)
        return "";
    const char* text = OWN_TEXTS;
    for (; index > 0; --index)
        text += strlen(text) + 1;
    return text;
}
