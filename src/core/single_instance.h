// One service at a time: a lock on PID_FILE_PATH, taken before detachment and held by the
// detached process (the lock belongs to the open file, which the forks share), with the
// PID of the process that runs written into the file.
#ifndef LINEDETECT_SINGLE_INSTANCE_H
#define LINEDETECT_SINGLE_INSTANCE_H

#include <sys/types.h>

// The exit status of a service that found another one running.
const int EXIT_ALREADY_RUNNING = 3;

// Takes the lock. 1 when it is ours, or when no lock can be had at all (the service then
// runs unguarded, and says so on standard error); 0 when another process holds it, whose
// PID goes to *other (0 when its file does not tell yet).
int takeInstanceLock(pid_t* other);
// The lock's descriptor, which detachment keeps; -1 when there is none.
int instanceLockFd();
// Writes this process's PID into the lock file: after the last fork.
void writeInstancePid();
// Says on standard error and in a log record that `other` runs, for a service that ends
// with EXIT_ALREADY_RUNNING.
void refuseSecondInstance(pid_t other);

#endif
