// What the system tests share: the built service and the test DNS responder as
// real processes with stdout on a pipe, waits for their lines with a time-out,
// the gateway file and the trace the loader makes of it, and what /proc tells
// of a process.
#ifndef LINEDETECT_SERVICE_PROCESS_H
#define LINEDETECT_SERVICE_PROCESS_H

#include "fixture.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sys {

// The service's first and last console lines and records.
const char* const START_LINE = "start------------------";
const char* const END_LINE = "end------------------";
const char* const START_RECORD = "0 Mutiline state detect run start... version is 20051015";
const char* const END_RECORD = "3 Mutiline state detect end.";
const char* const EINTR_RECORD = "3 SockFrame::run select error,errno = EINTR";

using Clock = std::chrono::steady_clock;

Clock::time_point deadline(double seconds);
int msLeft(Clock::time_point until);
void sleepFor(double seconds);

// One process of ours: started with fork/exec, or adopted (a detached service
// that came to us as subreaper). Killed and reaped on destruction.
class CProcess {
public:
    CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    ~CProcess() { kill(); }

    // extraFd: also hand the stdout pipe down as this descriptor, without close-on-exec.
    bool start(const std::vector<std::string>& args, bool preloadSelector, int extraFd = -1);
    // Standard error into the same pipe as stdout, for the next start.
    void withStderr() { m_withStderr = true; }
    void adopt(pid_t pid) { m_pid = pid; }
    pid_t pid() const { return m_pid; }
    const std::vector<std::string>& lines() const { return m_lines; }
    bool eof() const { return m_out == -1; }
    double secondsSinceStart() const;

    // Reads what stdout holds, up to `most` bytes, waiting at most timeoutMs for the first.
    void pump(int timeoutMs = 0, size_t most = SIZE_MAX);
    // Reads stdout for this long.
    void pumpFor(double seconds);
    // Waits for a line equal to `line` after the last line found this way.
    bool waitFor(const std::string& line, double seconds);
    // Reads stdout meanwhile, so that a chatty process never blocks on the pipe; unless
    // told not to, as a reader that has stopped reading.
    bool waitExit(double seconds, int& status, bool readStdout = true);
    // Fills the stdout pipe to the brim, as output nobody reads does in the end.
    bool fillStdout();

    bool running() { return m_pid > 0 && !reap(); }
    void signal(int sig);
    void kill();

private:
    bool reap();

    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = 0;
    bool m_exited = false;
    bool m_withStderr = false;
    std::string m_partial;
    std::vector<std::string> m_lines;
    size_t m_next = 0;
    Clock::time_point m_startedAt = Clock::now();
};

// SIGTERM where it is caught: a stop within 5 s, status 0.
void expectOrderlyStop(CProcess& service);

// Waits until the process is blocked in a sleep (nanosleep, clock_nanosleep),
// in select, in opening a file, or in a write, as /proc/PID/syscall shows it.
bool waitUntilSleeping(pid_t pid, double seconds);
bool waitUntilInSelect(pid_t pid, double seconds);
bool waitUntilOpening(pid_t pid, double seconds);
bool waitUntilWriting(pid_t pid, double seconds);

// The test DNS responder on port 53 of each address, in this mode (and the
// mode file's, when given), logging each datagram to logPath; up once it says
// "ready".
bool startResponder(CProcess& responder, const std::string& mode,
                    const std::vector<std::string>& addresses, const std::string& logPath = "",
                    const std::string& modePath = "");
// Where a test's responder in this mode logs: "/var/tmp/dns-MODE.log".
std::string responderLog(const std::string& mode);
// A mode file for a test to switch a responder with.
const char* const RESPONDER_MODE_FILE = "/var/tmp/dns-mode";

// Datagrams in a responder log ("SRC_IP:SRC_PORT DST_IP id=0xHHHH") from src
// to dst with this id.
int countQueries(const std::string& logPath, const std::string& src, const std::string& dst,
                 const std::string& id);
// The line's query id as the responder logs it: "0xFA30" for line 0.
std::string loggedQueryId(int line);

bool waitForRequests(size_t count, double seconds);

// One section of the gateway file; empty fields are left out of the file.
struct GatewayLine {
    std::string wan, enable, ip, dns1, dns2, autoIp;
};

std::string gatewayText(const std::vector<GatewayLine>& lines);

// What the loader prints and logs for the four lines read from the gateway
// keys (no lease file); a line past the end of the list has no section.
void configTrace(const std::vector<GatewayLine>& lines, std::vector<std::string>& console,
                 std::vector<std::string>& records);

// Removes what an earlier test of the binary left behind.
void removeEarlierFiles();

// A line of /proc/PID/status, e.g. "Umask" → "0000"; "" when there is none.
std::string procStatus(pid_t pid, const std::string& key);
bool signalInMask(pid_t pid, const std::string& key, int sig);
std::string readLink(const std::string& path);

// Children of this process running the service binary (under qemu-user: named
// "linedetect"), zombies reaped on the way.
std::vector<pid_t> serviceChildren();

} // namespace sys

#endif
