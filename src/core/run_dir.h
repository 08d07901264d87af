// The service's directory under /run: its lock file and its status file, root's alone.
#ifndef LINEDETECT_RUN_DIR_H
#define LINEDETECT_RUN_DIR_H

const char RUN_DIR[] = "/run/linedetect";
const char PID_FILE_PATH[] = "/run/linedetect/linedetect.pid";
const char STATUS_FILE_PATH[] = "/run/linedetect/status.json";
const char STATUS_TEMP_PATH[] = "/run/linedetect/status.json.tmp";

// Makes RUN_DIR (mode 0700) when it is missing. 1 when it is a directory of ours, not a
// link; 0 with errno set otherwise.
int makeRunDir();

#endif
