#include "resource_text.h"

#include <cstring>

namespace {

const int MAX_FIELD = 1000; // widths and precisions beyond the record are refused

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

} // namespace

bool formatTakesOnly(const char* text, FormatArg want)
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
        FormatArg got = (*p == 'd' || *p == 'i') ? FormatArg::Int
                        : *p == 's'              ? FormatArg::Text
                                                 : FormatArg::None;
        if (got == FormatArg::None || got != want)
            return false;
        ++conversions;
    }
    return conversions == (want == FormatArg::None ? 0 : 1);
}
