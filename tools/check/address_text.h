// How an address text reads: the loader takes any text the C library's inet_addr accepts,
// which hides typos behind short forms, octal parts and ignored trailing words.
#ifndef LINEDETECT_CHECK_ADDRESS_TEXT_H
#define LINEDETECT_CHECK_ADDRESS_TEXT_H

#include <cstdint>
#include <string>

enum class AddressForm {
    Empty,     // no text: no address
    Exact,     // a plain dotted quad, maybe with white space after it
    Trailing,  // an address followed by white space and more text, which is ignored
    ShortForm, // fewer than four parts, or octal or hexadecimal parts
    NoAddress, // rejected: the loader reads 255.255.255.255
};

AddressForm addressForm(const std::string& text);
std::string dottedQuad(uint32_t hostOrder);
// The text without white space at its end (a lease line's own line break).
std::string withoutTrailingSpace(const std::string& text);

#endif
