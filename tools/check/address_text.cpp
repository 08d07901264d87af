/*
 * Sorts an address text by whether inet_aton accepts it, then by comparing its first word with the
 * dotted quad rebuilt from the parsed value.
 */
#include "address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>

namespace {
bool isSpace(char c)
{
    // isspace is undefined for negative values other than EOF, hence the cast.
    return isspace(static_cast<unsigned char>(c)) != 0;
}
} // namespace

std::string dottedQuad(uint32_t hostOrder)
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(hostOrder >> 24),
             unsigned(hostOrder >> 16 & 0xFF), unsigned(hostOrder >> 8 & 0xFF),
             unsigned(hostOrder & 0xFF));
    return text;
}

std::string withoutTrailingSpace(const std::string& text)
{
    size_t n = text.size();
    while (n > 0 && isSpace(text[n - 1]))
        --n;
    return text.substr(0, n);
}

AddressForm addressForm(const std::string& text)
{
    if (text.empty())
        return AddressForm::Empty;
    in_addr address = {};
    // inet_addr reads what inet_aton reads; only its result cannot tell 255.255.255.255 apart.
    if (inet_aton(text.c_str(), &address) == 0)
        return AddressForm::NoAddress;
    size_t end = 0;
    while (end < text.size() && !isSpace(text[end]))
        ++end;
    if (!withoutTrailingSpace(text.substr(end)).empty())
        return AddressForm::Trailing;
    if (text.substr(0, end) != dottedQuad(ntohl(address.s_addr)))
        return AddressForm::ShortForm;
    return AddressForm::Exact;
}
