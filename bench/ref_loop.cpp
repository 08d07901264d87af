// The reference loop built as C++ and linked like the service (libstdc++ and
// the log library), so that what the libraries cost is measured apart from
// what the service itself holds.
#include "ref_loop.c"
