#include "core/clock.h"

#include <time.h>

int64_t monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

int64_t realtimeNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * NS_PER_S + now.tv_nsec;
}
