// Start modes: detachment as a daemon or the foreground, and the signals.
#ifndef LINEDETECT_DAEMON_H
#define LINEDETECT_DAEMON_H

// Returns only in the detached grandchild; the others end inside.
void daemonize();
void onSignal(int sig); // SIGTERM clears g_running
// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no file
// opened later takes their numbers (trace lines written into the log's file, say).
void openStandardDescriptors();
// No argument detaches; "app" catches SIGTERM; SIGALRM is caught in every mode.
void setStartMode(int argc, char** argv);

#endif
