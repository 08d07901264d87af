// What the log library requires of a message resource text: the text is used as the
// printf format of its message, so it must take exactly the argument that the service
// passes with its id. The stand-in library and the preflight check share this one check.
#ifndef LINEDETECT_RESOURCE_TEXT_H
#define LINEDETECT_RESOURCE_TEXT_H

#include <cstddef>

const int RESOURCE_FIRST_ID = 200;
const int RESOURCE_ID_COUNT = 9;      // ids 200..208
const size_t RESOURCE_TEXT_MAX = 255; // longest text taken from the resource file

enum class ResourceArg { None, Int, Text };

// The one argument the service passes with id (None for ids outside 200..208).
ResourceArg resourceArg(int id);
// "%d", "%s" or "no conversion": what a text of that argument must hold.
const char* resourceArgText(ResourceArg arg);
// True when text is short enough and takes exactly resourceArg(id) and nothing else
// ("%%" is a literal anywhere).
bool resourceTextFits(int id, const char* text, size_t length);

#endif
