// The start-up checks between detachment and the loop.
#ifndef LINEDETECT_STARTUP_H
#define LINEDETECT_STARTUP_H

#include "core/line_tables.h"

extern const char* const RESOURCE_PATH; // "/app/resource/TarnQuillet.ini"

// 1 when the log client came up within three attempts, 1 s apart.
int startLogClient();
// Reports unusable lines and opens a socket for each line that qualifies;
// true when too few lines are left and the service must idle.
bool validateLines(const LineConfig* table);

#endif
