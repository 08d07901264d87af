// What a message resource text must be: the service uses it as the printf format of its
// message, so it must take exactly the argument that the service passes with its id. The
// service checks every text with it before use (the appliance's library may not); the
// stand-in library and the preflight check share the same check.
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
// What the service passes: "the line index", "an error text" or "nothing".
const char* resourceArgMeaning(ResourceArg arg);
// True when text is short enough and takes exactly resourceArg(id) and nothing else
// ("%%" is a literal anywhere).
bool resourceTextFits(int id, const char* text, size_t length);
// The service's own wording of id, used where the library's text does not fit; "" for ids
// outside 200..208.
const char* resourceOwnText(int id);

#endif
