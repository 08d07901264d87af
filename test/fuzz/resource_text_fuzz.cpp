// The log stand-in's check of resource texts, on any text. A text that the check lets
// through as taking nothing, one int or one string must take exactly that as the C library
// reads a format (parse_printf_format), and must format with that argument.
#include "resource_text.h"

#include <printf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool takes(const char* text, FormatArg arg)
{
    int types[4];
    size_t n = parse_printf_format(text, 4, types);
    if (arg == FormatArg::None)
        return n == 0;
    return n == 1 && types[0] == (arg == FormatArg::Int ? PA_INT : PA_STRING);
}

void format(const char* text, FormatArg arg)
{
    char out[64];
    // The text is checked above; this is the use the library makes of it.
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
    if (arg == FormatArg::Int)
        snprintf(out, sizeof out, text, 7);
    else if (arg == FormatArg::Text)
        snprintf(out, sizeof out, text, "seven");
    else
        snprintf(out, sizeof out, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size); // up to a NUL, as read
    for (FormatArg arg : {FormatArg::None, FormatArg::Int, FormatArg::Text}) {
        if (!formatTakesOnly(text.c_str(), arg))
            continue;
        if (!takes(text.c_str(), arg)) {
            fprintf(stderr, "accepted a text that takes other arguments: \"%s\"\n", text.c_str());
            abort();
        }
        format(text.c_str(), arg);
    }
    return 0;
}
