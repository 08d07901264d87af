// The init system's notify protocol: one datagram per message to the socket the init
// system names in NOTIFY_SOCKET. Where it names none, nothing is sent and nothing changes.
#ifndef LINEDETECT_NOTIFY_H
#define LINEDETECT_NOTIFY_H

#include <cstdint>

// Reads the protocol's environment and opens the sending socket; after detachment, as the
// watchdog's PID is the detached process's. 1 when the init system listens.
int notifyStart();
// One message as the protocol writes it ("READY=1", "STATUS=text", lines joined by
// newlines). 1 when sent whole.
int notifySend(const char* message);
// READY=1 with the first summary, once the loop is about to start.
void notifyReady(const char* summary);
// STATUS=summary, when it differs from the last one sent.
void notifyStatus(const char* summary);
// WATCHDOG=1 once half of the init system's watchdog period has passed since the last one;
// called from the loop, it costs a clock read otherwise.
void notifyWatchdog(int64_t nowNs);
// STOPPING=1, at an orderly stop.
void notifyStopping();
// The period between WATCHDOG=1 messages, 0 when the init system asks for none.
int64_t notifyWatchdogPeriodNs();

#endif
