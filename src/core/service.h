// Start-up stages and the event loop that main runs in order.
#ifndef LINEDETECT_SERVICE_H
#define LINEDETECT_SERVICE_H

#include "core/line_tables.h"

extern const char* const RESOURCE_PATH; // "/app/resource/TarnQuillet.ini"

void daemonize();
void onSignal(int sig);
// Step 1 and 2: detach or stay in the foreground, then the handlers.
void setStartMode(int argc, char** argv);
// 1 when the log client came up within three attempts.
int startLogClient();
// Reports unusable lines, opens sockets; true when the service must idle.
bool validateLines(const LineConfig* table);

namespace SockFrame {
void run(const LineConfig* table, bool idle);
}

#endif
