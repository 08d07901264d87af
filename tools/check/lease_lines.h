// What the DHCP hooks ask before they write a lease: which lines take their lease from an
// interface, where the service reads it, and what the service would probe without one.
#ifndef LINEDETECT_CHECK_LEASE_LINES_H
#define LINEDETECT_CHECK_LEASE_LINES_H

#include "check_options.h"

#include <cstdio>

// One tab-separated line per line that takes its lease from options.leaseLine: its index,
// its lease file, its section's DNS1 and DNS2 as the service reads them ("-" for none) and
// the evaluation window in whole seconds, rounded up. CHECK_SOUND, or CHECK_READ_ERROR
// (said on err) when the gateway file cannot be read.
int printLeaseLines(const CheckOptions& options, FILE* out, FILE* err);

#endif
