#include "core/line_tables.h"

#include <cstring>

LineConfig g_lineConfig[LINE_COUNT];
LineState g_lineState[LINE_COUNT];
const uint16_t g_queryId[LINE_COUNT] = {0xFA30, 0xFA31, 0xFA32, 0xFA33};
uint8_t g_forceReport[LINE_COUNT] = {1, 1, 1, 1};
volatile sig_atomic_t g_running = 1;
int32_t g_tickCount = 0;
ReadSet g_readSet;
int g_maxFd = 0;
LineWatch g_lineWatch[LINE_COUNT];
ServiceWatch g_serviceWatch;

namespace {
const unsigned WORD_BITS = 8 * sizeof(unsigned long);
}

void readSetAdd(ReadSet& set, int fd)
{
    // With 64-bit longs, descriptor 70 is bit 6 of word 1; a plain int 1 could not reach the upper
    // bits.
    set.words[unsigned(fd) / WORD_BITS] |= 1UL << (unsigned(fd) % WORD_BITS);
}

void readSetRemove(ReadSet& set, int fd)
{
    set.words[unsigned(fd) / WORD_BITS] &= ~(1UL << (unsigned(fd) % WORD_BITS));
}

bool readSetHas(const ReadSet& set, int fd)
{
    return (set.words[unsigned(fd) / WORD_BITS] >> (unsigned(fd) % WORD_BITS)) & 1UL;
}

void readSetClear(ReadSet& set)
{
    memset(set.words, 0, sizeof set.words);
}

void readSetCopyUpTo(ReadSet& to, const ReadSet& from, int maxFd)
{
    // The + 1 takes in maxFd's own word: 70 copies two 64-bit words, 0 copies one.
    memcpy(to.words, from.words, (unsigned(maxFd) / WORD_BITS + 1) * sizeof to.words[0]);
}
