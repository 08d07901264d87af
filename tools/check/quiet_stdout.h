// Runs service code whose console lines are the service's, not the check's: standard output
// goes nowhere meanwhile.
#ifndef LINEDETECT_CHECK_QUIET_STDOUT_H
#define LINEDETECT_CHECK_QUIET_STDOUT_H

#include <functional>

int quietly(const std::function<int()>& run);

#endif
