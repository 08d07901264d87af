/*
 * Points descriptor 1 at /dev/null while the callback runs, then restores it and returns the
 * callback's result.
 */
#include "quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int quietly(const std::function<int()>& run)
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && sink >= 0)
        dup2(sink, STDOUT_FILENO);
    if (sink >= 0)
        close(sink);
    int result = run();
    // Text still buffered must reach the sink before the descriptor is restored.
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    return result;
}
