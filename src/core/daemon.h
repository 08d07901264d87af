// Start modes: detachment as a daemon or the foreground, and the signals.
#ifndef LINEDETECT_DAEMON_H
#define LINEDETECT_DAEMON_H

// Returns only in the detached grandchild; the others end inside.
void daemonize();
void onSignal(int sig); // SIGTERM clears g_running
// No argument detaches; "app" catches SIGTERM; SIGALRM is caught in every mode.
void setStartMode(int argc, char** argv);

#endif
