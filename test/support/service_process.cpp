#include "service_process.h"

#include "core/run_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sys {

Clock::time_point deadline(double seconds)
{
    return Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
}

int msLeft(Clock::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() < 0 ? 0 : int(left.count());
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(long(seconds * 1000)));
}

// --- CProcess ----------------------------------------------------------------------

namespace {

// test/run --valgrind puts the service under memcheck: SERVICE_WRAPPER holds the tool's
// command line, its words split at spaces, to go in front of the service's own.
std::vector<std::string> withWrapper(const std::vector<std::string>& args)
{
    const char* wrapper = getenv("SERVICE_WRAPPER");
    if (!wrapper || args.empty() || args[0] != LINEDETECT_BIN)
        return args;
    std::vector<std::string> out;
    std::istringstream words(wrapper);
    for (std::string word; words >> word;)
        out.push_back(word);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

} // namespace

bool CProcess::start(const std::vector<std::string>& serviceArgs, bool preloadSelector,
                     int extraFd)
{
    const std::vector<std::string> args = withWrapper(serviceArgs);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    if (preloadSelector)
        env.push_back(std::string("LD_PRELOAD=") + SELECTOR_STANDIN);
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(fds[1], 1); // dup2 clears close-on-exec on the copy
        if (extraFd >= 0)
            dup2(fds[1], extraFd);
        if (m_withStderr)
            dup2(fds[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    m_out = fds[0];
    m_startedAt = Clock::now();
    return m_pid > 0;
}

double CProcess::secondsSinceStart() const
{
    return std::chrono::duration<double>(Clock::now() - m_startedAt).count();
}

void CProcess::pump(int timeoutMs, size_t most)
{
    if (m_out == -1) {
        if (timeoutMs > 0)
            sleepFor(timeoutMs / 1000.0);
        return;
    }
    pollfd p = {m_out, POLLIN, 0};
    int wait = timeoutMs;
    while (most > 0 && poll(&p, 1, wait) > 0) {
        char buf[65536];
        ssize_t n = read(m_out, buf, std::min(sizeof buf, most));
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            if (!m_partial.empty())
                m_lines.push_back(m_partial);
            m_partial.clear();
            return;
        }
        m_partial.append(buf, size_t(n));
        most -= size_t(n);
        size_t nl;
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
        wait = 0;
    }
}

void CProcess::pumpFor(double seconds)
{
    auto until = deadline(seconds);
    while (msLeft(until) > 0)
        pump(msLeft(until));
}

bool CProcess::waitFor(const std::string& line, double seconds)
{
    auto until = deadline(seconds);
    for (;;) {
        for (; m_next < m_lines.size(); ++m_next)
            if (m_lines[m_next] == line) {
                ++m_next;
                return true;
            }
        if (msLeft(until) == 0 || (m_out == -1 && m_exited))
            return false;
        pump(std::min(msLeft(until), 50));
        reap();
    }
}

bool CProcess::waitExit(double seconds, int& status, bool readStdout)
{
    auto until = deadline(seconds);
    while (!reap()) {
        if (msLeft(until) == 0)
            return false;
        if (readStdout)
            pump(std::min(msLeft(until), 20));
        else
            sleepFor(0.02);
    }
    auto drainUntil = deadline(1.0);
    while (m_out != -1 && msLeft(drainUntil) > 0)
        pump(20);
    status = m_status;
    return true;
}

bool CProcess::fillStdout()
{
    // A write end of our own: the pipe opened anew through its read end.
    int in = open(("/proc/self/fd/" + std::to_string(m_out)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    static const char block[4096] = {};
    size_t size = sizeof block;
    for (;;) {
        ssize_t n = write(in, block, size);
        if (n >= 0)
            continue;
        if (errno != EAGAIN || size == 1)
            break;
        size = 1; // the last bytes that fit
    }
    bool full = errno == EAGAIN;
    close(in);
    return full;
}

void CProcess::signal(int sig)
{
    if (m_pid > 0 && !m_exited)
        ::kill(m_pid, sig);
}

void CProcess::kill()
{
    if (m_pid > 0 && !reap()) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_exited = true;
    }
    if (m_out != -1)
        close(m_out);
    m_out = -1;
}

bool CProcess::reap()
{
    if (m_exited)
        return true;
    if (m_pid <= 0)
        return false;
    pid_t r = waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid || (r < 0 && errno == ECHILD))
        m_exited = true;
    return m_exited;
}

void expectOrderlyStop(CProcess& service)
{
    service.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(service.waitExit(5, status)) << "no stop within 5 s of SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- What /proc tells ----------------------------------------------------------------

namespace {

// The number of the system call the process is blocked in; -1 while it runs.
long blockedIn(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

bool waitUntilBlockedIn(pid_t pid, const std::vector<long>& calls, double seconds)
{
    auto until = deadline(seconds);
    for (;;) {
        if (std::find(calls.begin(), calls.end(), blockedIn(pid)) != calls.end())
            return true;
        if (msLeft(until) == 0)
            return false;
        sleepFor(0.005);
    }
}

} // namespace

bool waitUntilSleeping(pid_t pid, double seconds)
{
    return waitUntilBlockedIn(pid, {SYS_nanosleep, SYS_clock_nanosleep}, seconds);
}

bool waitUntilOpening(pid_t pid, double seconds)
{
    return waitUntilBlockedIn(pid,
                              {
#ifdef SYS_open
                                  SYS_open,
#endif
                                  SYS_openat},
                              seconds);
}

bool waitUntilWriting(pid_t pid, double seconds)
{
    return waitUntilBlockedIn(pid, {SYS_write, SYS_writev}, seconds);
}

bool waitUntilInSelect(pid_t pid, double seconds)
{
    return waitUntilBlockedIn(pid,
                              {
#ifdef SYS_select
                                  SYS_select,
#endif
                                  SYS_pselect6},
                              seconds);
}

std::string procStatus(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "";
}

bool signalInMask(pid_t pid, const std::string& key, int sig)
{
    unsigned long long mask = std::stoull(procStatus(pid, key), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

std::string readLink(const std::string& path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

std::vector<pid_t> serviceChildren()
{
    std::vector<pid_t> out;
    char self[PATH_MAX];
    std::string bin = realpath(LINEDETECT_BIN, self) ? self : LINEDETECT_BIN;
    DIR* dir = opendir("/proc");
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0 || procStatus(pid, "PPid") != std::to_string(getpid()))
            continue;
        if (procStatus(pid, "State").compare(0, 1, "Z") == 0) {
            waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        // Under qemu-user the executable is qemu's; the process keeps the service's name.
        if (underEmulation() ? procStatus(pid, "Name") == "linedetect"
                             : readLink("/proc/" + std::to_string(pid) + "/exe") == bin)
            out.push_back(pid);
    }
    closedir(dir);
    return out;
}

// --- The DNS responder and the driver's requests ----------------------------------

bool startResponder(CProcess& responder, const std::string& mode,
                    const std::vector<std::string>& addresses, const std::string& logPath,
                    const std::string& modePath)
{
    std::vector<std::string> args = {DNS_RESPONDER, "--mode", mode};
    if (!logPath.empty())
        appendLines(args, {"--log", logPath});
    if (!modePath.empty())
        appendLines(args, {"--mode-file", modePath});
    appendLines(args, addresses);
    return responder.start(args, false) && responder.waitFor("ready", 10);
}

std::string responderLog(const std::string& mode)
{
    return "/var/tmp/dns-" + mode + ".log";
}

int countQueries(const std::string& logPath, const std::string& src, const std::string& dst,
                 const std::string& id)
{
    int count = 0;
    for (const std::string& line : splitLines(readFile(logPath))) {
        std::istringstream fields(line);
        std::string from, to, idField;
        fields >> from >> to >> idField;
        if (from == src && to == dst && idField == "id=" + id)
            ++count;
    }
    return count;
}

std::string loggedQueryId(int line)
{
    char text[8];
    snprintf(text, sizeof text, "0x%04X", unsigned(g_queryId[line]));
    return text;
}

bool waitForRequests(size_t count, double seconds)
{
    auto until = deadline(seconds);
    while (deviceRequests().size() < count && msLeft(until) > 0)
        sleepFor(0.02);
    return deviceRequests().size() >= count;
}

// --- The gateway file ----------------------------------------------------------------

std::string gatewayText(const std::vector<GatewayLine>& lines)
{
    std::string text = "# gateway lines\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        const GatewayLine& l = lines[i];
        text += "[WAN_INTERFACE_" + std::to_string(i + 1) + "]\n";
        const std::pair<const char*, const std::string*> keys[] = {
            {"Wan", &l.wan}, {"Enable", &l.enable}, {"AutoIP", &l.autoIp},
            {"IP", &l.ip},   {"DNS1", &l.dns1},     {"DNS2", &l.dns2}};
        for (const auto& key : keys)
            if (!key.second->empty())
                text += std::string(key.first) + " = " + *key.second + "\n";
    }
    return text;
}

void configTrace(const std::vector<GatewayLine>& lines, std::vector<std::string>& console,
                 std::vector<std::string>& records)
{
    for (int i = 0; i < LINE_COUNT; ++i) {
        GatewayLine l = size_t(i) < lines.size() ? lines[size_t(i)] : GatewayLine();
        std::string head = "line " + std::to_string(i) + " config...";
        console.push_back(head);
        records.push_back("3 " + head);
        if (l.wan.compare(0, 3, "ppp") == 0) {
            console.push_back("line " + std::to_string(i) + " is ppp");
            records.push_back("3 line " + std::to_string(i) + " is ppp");
            continue;
        }
        records.push_back("3 AutoIP = " + l.autoIp);
        const std::pair<const char*, const std::string*> fields[] = {
            {"ip", &l.ip}, {"dns1", &l.dns1}, {"dns2", &l.dns2}};
        for (const auto& f : fields) {
            std::string line = std::string("in file, ") + f.first + " = " + *f.second;
            console.push_back(line);
            records.push_back("3 " + line);
        }
    }
}

void removeEarlierFiles()
{
    std::vector<std::string> paths = {"/etc/kalvet/gateway.conf",
                                      "/app/resource/TarnQuillet.ini",
                                      TEST_LOG_PATH,
                                      SELECTOR_DEVICE_PATH,
                                      STANDIN_RECORD_PATH,
                                      STANDIN_REFUSE_PATH,
                                      "/var/tmp/eth2.conf",
                                      "/var/tmp/eth3.conf",
                                      "/var/tmp/eth4.conf",
                                      "/var/tmp/eth5.conf",
                                      RESPONDER_MODE_FILE,
                                      STATUS_FILE_PATH,
                                      STATUS_TEMP_PATH,
                                      PID_FILE_PATH,
                                      RUN_DIR};
    for (const char* mode : {"answer", "silent", "wrong-id", "short", "servfail"})
        paths.push_back(responderLog(mode));
    for (const std::string& path : paths)
        remove(path.c_str()); // also a directory left in place of the gateway file
}

} // namespace sys
