// Which resource texts are safe to use as printf formats: the service passes each message
// id one known argument, so a text must take exactly that one and nothing else.
#ifndef LINEDETECT_RESOURCE_TEXT_H
#define LINEDETECT_RESOURCE_TEXT_H

enum class FormatArg { None, Int, Text };

// True when text takes exactly the argument want (none, one int or one string) and nothing
// else; "%%" is a literal anywhere.
bool formatTakesOnly(const char* text, FormatArg want);

#endif
