// The log stand-in's check of resource texts, on any id and text. A text that the check
// lets through for an id must take exactly that id's argument (nothing, one int or one
// string) as the C library reads a format (parse_printf_format), and must format with it.
#include "log/resource_text.h"

#include <printf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool takes(const char* text, ResourceArg arg)
{
    int types[4];
    size_t n = parse_printf_format(text, 4, types);
    if (arg == ResourceArg::None)
        return n == 0;
    return n == 1 && types[0] == (arg == ResourceArg::Int ? PA_INT : PA_STRING);
}

void format(const char* text, ResourceArg arg)
{
    char out[64];
    // The text is checked above; this is the use the library makes of it.
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
    if (arg == ResourceArg::Int)
        snprintf(out, sizeof out, text, 7);
    else if (arg == ResourceArg::Text)
        snprintf(out, sizeof out, text, "seven");
    else
        snprintf(out, sizeof out, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the id, one past the last included; the rest is the text.
    int id = RESOURCE_FIRST_ID + data[0] % (RESOURCE_ID_COUNT + 1);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!resourceTextFits(id, text.c_str(), text.size()))
        return 0;
    ResourceArg arg = resourceArg(id);
    if (text.size() > RESOURCE_TEXT_MAX || text.find('\0') != std::string::npos ||
        !takes(text.c_str(), arg)) {
        fprintf(stderr, "id %d: accepted a text that does not fit: \"%s\"\n", id, text.c_str());
        abort();
    }
    format(text.c_str(), arg);
    return 0;
}
