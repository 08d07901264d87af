#include "fixture.h"

#include "core/line_tables.h"
#include "log/log_client.h"
#include "probe/stray_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

const char* const TEST_LOG_PATH = "/var/tmp/test-log.txt";

bool inSandbox()
{
    const char* flag = getenv("LINEDETECT_SANDBOX");
    return flag && strcmp(flag, "1") == 0;
}

bool underEmulation()
{
    return LINEDETECT_EMULATED != 0;
}

bool checkSkippedUnderEmulation(const char* why)
{
    if (underEmulation())
        printf("[ SKIPPED  ] one check, under qemu-user: %s\n", why);
    return underEmulation();
}

namespace {
// Filled by the constructor before the alarm is set, because the signal handler may not format
// text itself.
char g_hangMessage[256];
size_t g_hangMessageLength = 0;

void endHang(int)
{
    // Only async-signal-safe calls here: the message was made beforehand.
    ssize_t ignored = write(2, g_hangMessage, g_hangMessageLength);
    (void)ignored;
    // Not exit(), which would run atexit handlers and flush stdio from inside a signal handler.
    _exit(1);
}
} // namespace

CHangGuard::CHangGuard(const char* what, unsigned seconds)
{
    int n = snprintf(g_hangMessage, sizeof g_hangMessage,
                     "\nFAILED: still blocked after %u s: %s\n", seconds, what);
    // snprintf returns the length the whole text would have had, so a cut message is clamped: a
    // result of 300 becomes 255, the characters really in the buffer.
    g_hangMessageLength = n < 0 ? 0 : std::min(size_t(n), sizeof g_hangMessage - 1);
    // The handler goes in before the alarm starts, since the default action of SIGALRM ends the
    // process without the message. A process has one alarm, so a second guard inside the first
    // replaces its time and message.
    signal(SIGALRM, endHang);
    alarm(seconds);
}

CHangGuard::~CHangGuard()
{
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

// The directory must exist already, and a failed write is not reported.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as an empty string, the same as an empty one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string tempPattern(const std::string& name)
{
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
}

CTempDir::CTempDir(const std::string& prefix)
{
    // mkdtemp replaces the X's in place. On failure m_path stays empty, and the destructor then
    // removes nothing.
    std::string name = tempPattern(prefix);
    if (mkdtemp(&name[0]))
        m_path = name;
}

CTempDir::~CTempDir()
{
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

// Undoes backslash escapes: \x41 becomes A, and a backslash before any other character than n, t
// or a full \xHH yields that character. A lone backslash at the end is kept.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

namespace {

// The texts startTestLog writes for resources 200..208.
std::string testResourceText(int id)
{
    switch (id) {
    case 200:
        return "R200 good %d";
    case 201:
        return "R201 trouble %d";
    case 202:
        return "R202 bind %s";
    case 203:
        return "R203 nonblock";
    case 204:
        return "R204 config %s";
    case 205:
        return "R205 noip %d";
    case 206:
        return "R206 nodns %d";
    case 207:
        return "R207 nodns1 %d";
    case 208:
        return "R208 nodns2 %d";
    }
    return "";
}

} // namespace

std::vector<LogRecord> readLogRecords(const std::string& path)
{
    // "YYYY-MM-DD HH:MM:SS.uuuuuu K TEXT": the kind is the third field.
    std::vector<LogRecord> records;
    for (const std::string& line : splitLines(readFile(path))) {
        size_t date = line.find(' ');
        // A failed first search is passed on as npos, since searching from npos + 1 would start
        // again at 0.
        size_t time = date == std::string::npos ? date : line.find(' ', date + 1);
        if (time == std::string::npos || time + 2 >= line.size())
            continue;
        // time is the space before the kind. In a full record it is at offset 26, so the kind is
        // at 27 and the text starts at 29; an empty text is still a record.
        records.push_back({line[time + 1], unescape(line.substr(time + 3))});
    }
    return records;
}

std::vector<std::string> recordTexts(const std::vector<LogRecord>& records)
{
    std::vector<std::string> out;
    for (const LogRecord& record : records)
        out.push_back(std::string(1, record.kind) + " " + record.text);
    return out;
}

namespace {
bool writeTestLog(int debug, const std::map<int, std::string>& unchecked, bool writeOnly)
{
    std::string text = "[Log]\nOutput = " + std::string(TEST_LOG_PATH) +
                       "\nDebug = " + std::to_string(debug) + "\n" +
                       (unchecked.empty() ? "" : "CheckTexts = 0\n") + "[Resource]\n";
    for (int id = 200; id <= 208; ++id) {
        auto given = unchecked.find(id);
        text += std::to_string(id) + " = " +
                (given == unchecked.end() ? testResourceText(id) : given->second) + "\n";
    }
    writeFile("/app/resource/TarnQuillet.ini", text);
    if (writeOnly)
        return true;
    clearLogRecords();
    return g_logKalvet.Init(30, "/app/resource/TarnQuillet.ini");
}
} // namespace

bool startTestLog(int debug, bool writeOnly)
{
    return writeTestLog(debug, {}, writeOnly);
}

bool startUncheckedTestLog(const std::map<int, std::string>& texts, int debug, bool writeOnly)
{
    return writeTestLog(debug, texts, writeOnly);
}

void clearLogRecords()
{
    // Truncate in place: the library keeps its descriptor open in append mode.
    if (truncate(TEST_LOG_PATH, 0) != 0)
        writeFile(TEST_LOG_PATH, "");
}

void createDevice()
{
    writeFile(SELECTOR_DEVICE_PATH, "");
    unlink(STANDIN_RECORD_PATH);
    unlink(STANDIN_REFUSE_PATH);
}

std::vector<std::string> deviceRequests()
{
    // Drop the time stamp: "SECONDS.MICROS IFNAME STATE verdict".
    std::vector<std::string> out;
    for (const std::string& line : splitLines(readFile(STANDIN_RECORD_PATH))) {
        size_t space = line.find(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

void CStdoutCapture::start()
{
    // Text still buffered from before the capture must go to the old destination.
    fflush(nullptr);
    m_saved = dup(m_fd);
    int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, m_fd);
    close(fd);
}

CStdoutCapture::~CStdoutCapture()
{
    if (m_saved != -1)
        stop();
}

std::string CStdoutCapture::stop()
{
    // Flushed while the descriptor still points at the file, or the last text would miss the
    // capture.
    fflush(nullptr);
    dup2(m_saved, m_fd);
    close(m_saved);
    m_saved = -1;
    return readFile(path());
}

std::string CStdoutCapture::path() const
{
    return "/var/tmp/fd" + std::to_string(m_fd) + "-capture";
}

void resetLineTables()
{
    for (int line = 0; line < LINE_COUNT; ++line) {
        LineState& state = g_lineState[line];
        if (state.sock != -1)
            close(state.sock);
        if (state.unbound != -1)
            close(state.unbound);
        state = LineState();
        forgetStrays(line);
    }
    for (uint8_t& flag : g_forceReport)
        flag = 1;
    for (LineWatch& watch : g_lineWatch)
        watch = LineWatch();
    g_serviceWatch = ServiceWatch();
    g_running = 1;
    g_tickCount = 0;
    readSetClear(g_readSet);
    g_maxFd = 0;
}

void CLineTablesTest::SetUp()
{
    REQUIRE_SANDBOX();
    resetLineTables();
    ASSERT_TRUE(startTestLog(0));
    createDevice();
}

LineConfig makeLine(int enable, const char* ifName, const char* ip, const char* dns1,
                    const char* dns2, int isPpp)
{
    LineConfig line{};
    line.enable = int16_t(enable);
    line.isPpp = int16_t(isPpp);
    snprintf(line.ifName, sizeof line.ifName, "%s", ifName);
    line.ip = hostIp(ip);
    line.dns1 = hostIp(dns1);
    line.dns2 = hostIp(dns2);
    return line;
}

uint32_t hostIp(const char* text)
{
    return *text ? ntohl(inet_addr(text)) : 0;
}

sockaddr_in socketAddress(uint32_t ip, uint16_t port)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    return addr;
}

sockaddr_in socketAddress(const char* ip, uint16_t port)
{
    return socketAddress(hostIp(ip), port);
}

// Shows the port the kernel chose after a bind to port 0. The fields are in network order, and all
// zero if the call fails.
sockaddr_in localAddress(int fd)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return addr;
}

int boundUdpSocket(uint32_t ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = socketAddress(ip, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, and the caller is to see why bind failed.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int boundUdpSocket(const char* ip, uint16_t port)
{
    return boundUdpSocket(hostIp(ip), port);
}

void appendLines(std::vector<std::string>& to, const std::vector<std::string>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string burstLine(int line)
{
    return "beginning send pack line " + std::to_string(line) + "...";
}

// Must match the wording that logVerdict passes to traceWorded.
std::string verdictLine(int line, bool good)
{
    return "line " + std::to_string(line) + (good ? " is good!" : " is trouble!!!");
}
