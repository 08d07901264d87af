// The line selector driver stand-in, through the calls the service makes: this binary links
// the stand-in, so its own open, ioctl and close go through it. The files live in the
// sandbox's fresh /dev/kalvet.
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// glibc's fortified headers can turn an open without a mode into these entry points. They are
// declared by hand so the test can call them whatever its own build flags are, and with C linkage
// so the names match the library's symbols. Neither takes a mode, so O_CREAT must not be passed.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
}

namespace {

// The error counts only when the result is -1; a successful call says nothing through errno.
struct Outcome {
    int result;
    int error;
};

// A request carrying exactly the 16 name bytes given (the rest zero).
LineStateRequest makeRequest(const std::string& name, int32_t state)
{
    // Zero-initialising pads a short name with NULs. The copy is capped at the field, so a
    // 19-character name leaves its first 16 bytes and no terminator.
    LineStateRequest request{};
    memcpy(request.ifName, name.data(), std::min(name.size(), sizeof request.ifName));
    request.state = state;
    return request;
}

Outcome issue(int fd, unsigned long number, void* arg)
{
    // Cleared first, so that an errno left by an earlier call cannot pass for this one's.
    errno = 0;
    int result = ioctl(fd, number, arg);
    return {result, errno};
}

// What checkLineState does: open read-only, one request, close.
Outcome sendRequest(const std::string& name, int32_t state)
{
    int fd = open(SELECTOR_DEVICE_PATH, O_RDONLY);
    if (fd < 0) {
        // A failed open comes back in the same form as a failed request; only errno tells the two
        // apart.
        return {fd, errno};
    }
    LineStateRequest request = makeRequest(name, state);
    // The outcome holds errno by value before close runs, so close cannot disturb it.
    Outcome outcome = issue(fd, IOCTL_SET_LINE_STATE, &request);
    close(fd);
    return outcome;
}

// The file is read afresh at each call, so a test sees the records written so far. Tests that
// expect no record rely on an absent file giving an empty list.
std::vector<std::string> recordLines()
{
    return splitLines(readFile(STANDIN_RECORD_PATH));
}

struct Record {
    std::string stamp;
    std::string name;
    std::string state;
    std::string verdict;
};

// Fields are split at whitespace. A line with too few leaves the later strings empty, so the
// comparisons fail rather than the parsing; a name with a blank in it would shift the fields after
// it.
Record parseRecord(const std::string& line)
{
    Record r;
    std::istringstream in(line);
    in >> r.stamp >> r.name >> r.state >> r.verdict;
    return r;
}

class SelectorStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to precede the removal and the write, which would otherwise touch the real paths.
        REQUIRE_SANDBOX();
        removeFiles();
        // An empty regular file plays the node; without it every open variant fails with ENOENT.
        writeFile(SELECTOR_DEVICE_PATH, "");
    }

    // Never outside the sandbox: there the paths may be the real driver's.
    void TearDown() override
    {
        // googletest runs TearDown even when SetUp skipped or failed, so the sandbox has to be
        // checked again here.
        if (inSandbox()) {
            removeFiles();
        }
    }

    // Results are ignored because a file that was never made is no error. unlink does not remove a
    // directory, so a test that puts one at the node's path must remove it itself.
    static void removeFiles()
    {
        unlink(SELECTOR_DEVICE_PATH);
        unlink(STANDIN_RECORD_PATH);
        unlink(STANDIN_REFUSE_PATH);
    }
};

// ---------------------------------------------------------------------------------------
// Opening the node: every open variant the service may be compiled to.

using Opener = int (*)(const char*);

// The name serves twice, as trace label and as the interface name sent in the request, so it must
// fit 16 bytes and hold no blanks.
struct OpenVariant {
    const char* name;
    Opener open;
};

const OpenVariant OPEN_VARIANTS[] = {
    {"open", [](const char* p) { return open(p, O_RDONLY); }},
    {"open64", [](const char* p) { return open64(p, O_RDONLY); }},
    {"openat", [](const char* p) { return openat(AT_FDCWD, p, O_RDONLY); }},
    {"openat64", [](const char* p) { return openat64(AT_FDCWD, p, O_RDONLY); }},
    {"__open_2", [](const char* p) { return __open_2(p, O_RDONLY); }},
    {"__open64_2", [](const char* p) { return __open64_2(p, O_RDONLY); }},
};

TEST_F(SelectorStandin, EveryOpenVariantReachesTheDevice)
{
    for (const OpenVariant& variant : OPEN_VARIANTS) {
        SCOPED_TRACE(variant.name);
        int fd = variant.open(SELECTOR_DEVICE_PATH);
        ASSERT_GE(fd, 0) << strerror(errno);
        LineStateRequest request = makeRequest(variant.name, 1);
        Outcome outcome = issue(fd, IOCTL_SET_LINE_STATE, &request);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(close(fd), 0);
        // Guards back(), which is undefined on an empty vector.
        ASSERT_FALSE(recordLines().empty());
        EXPECT_EQ(parseRecord(recordLines().back()).name, variant.name);
    }
    EXPECT_EQ(recordLines().size(), std::size(OPEN_VARIANTS));
}

TEST_F(SelectorStandin, OpenFailsWithEnoentWhenTheNodeIsMissing)
{
    unlink(SELECTOR_DEVICE_PATH);
    for (const OpenVariant& variant : OPEN_VARIANTS) {
        SCOPED_TRACE(variant.name);
        // Reset on each pass, or the ENOENT of the previous variant could satisfy the check.
        errno = 0;
        EXPECT_EQ(variant.open(SELECTOR_DEVICE_PATH), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

// ---------------------------------------------------------------------------------------
// Line-state requests: the control file decides, the record tells.

struct RequestCase {
    const char* what;
    // An absent file and an empty one are separate cases: nullopt writes nothing, "" creates a
    // file without lines.
    std::optional<std::string> refuse; // control file content; nullopt: no file
    std::string name;                  // the 16 name bytes, NUL-padded
    int32_t state;
    bool refused;
    std::string recordedName;
};

// A request is refused when a whole trimmed line equals its name or is "*". With "eth\neth10\n",
// eth1 is accepted, since neither line equals it.
const RequestCase REQUEST_CASES[] = {
    {"no control file, good", std::nullopt, "eth1", 1, false, "eth1"},
    {"no control file, trouble", std::nullopt, "eth2", 0, false, "eth2"},
    {"state passed as received", std::nullopt, "eth2", -7, false, "eth2"},
    {"empty control file", "", "eth1", 1, false, "eth1"},
    {"name refused", "eth1\n", "eth1", 1, true, "eth1"},
    {"another name refused", "eth1\n", "eth2", 0, false, "eth2"},
    {"prefix is not the name", "eth\neth10\n", "eth1", 1, false, "eth1"},
    {"all refused", "*\n", "eth3", 0, true, "eth3"},
    {"last line without newline", "eth0\nppp0\neth3", "eth3", 1, true, "eth3"},
    {"blanks and CRLF trimmed", "  eth4 \r\n", "eth4", 1, true, "eth4"},
    {"15-character name whole", std::nullopt, "abcdefghijklmno", 1, false, "abcdefghijklmno"},
    {"15-character name refused", "abcdefghijklmno\n", "abcdefghijklmno", 0, true,
     "abcdefghijklmno"},
    {"16 bytes without NUL stop at 16", std::nullopt, "abcdefghijklmnopXYZ", 1, false,
     "abcdefghijklmnop"},
};

TEST_F(SelectorStandin, RequestIsAnsweredAndRecordedOnce)
{
    for (const RequestCase& c : REQUEST_CASES) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per test, not per row, so each row clears both files itself; otherwise
        // the count of one record would fail from the second row on.
        unlink(STANDIN_RECORD_PATH);
        unlink(STANDIN_REFUSE_PATH);
        if (c.refuse) {
            writeFile(STANDIN_REFUSE_PATH, *c.refuse);
        }
        // A coarse clock that lags only lowers this bound, so it cannot cause a false failure.
        time_t before = time(nullptr);
        Outcome outcome = sendRequest(c.name, c.state);
        if (c.refused) {
            EXPECT_EQ(outcome.result, -1);
            EXPECT_EQ(outcome.error, EIO);
        } else {
            EXPECT_EQ(outcome.result, 0);
        }

        std::vector<std::string> lines = recordLines();
        ASSERT_EQ(lines.size(), 1u);
        Record r = parseRecord(lines[0]);
        EXPECT_EQ(r.name, c.recordedName);
        EXPECT_EQ(r.state, std::to_string(c.state));
        EXPECT_EQ(r.verdict, c.refused ? "refused" : "accepted");
        // Wall-clock seconds, a dot, six digits of microseconds.
        size_t dot = r.stamp.find('.');
        ASSERT_NE(dot, std::string::npos) << r.stamp;
        // For "1700000000.012345" the dot is at 10 and the size is 17, which leaves 17 - 10 - 1 =
        // 6 digits.
        EXPECT_EQ(r.stamp.size() - dot - 1, 6u) << r.stamp;
        long long seconds = std::stoll(r.stamp.substr(0, dot));
        EXPECT_GE(seconds, before);
        // The record's clock, not time(), whose coarse second may still lag behind it.
        timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        EXPECT_LE(seconds, now.tv_sec);
    }
}

TEST_F(SelectorStandin, ControlFileIsReadAtEveryRequest)
{
    EXPECT_EQ(sendRequest("eth1", 1).result, 0);
    writeFile(STANDIN_REFUSE_PATH, "eth1\n");
    EXPECT_EQ(sendRequest("eth1", 0).error, EIO);
    unlink(STANDIN_REFUSE_PATH);
    EXPECT_EQ(sendRequest("eth1", 1).result, 0);

    std::vector<std::string> verdicts;
    for (const std::string& line : recordLines()) {
        Record r = parseRecord(line);
        verdicts.push_back(r.state + " " + r.verdict);
    }
    // The states 1, 0, 1 mark which request each line belongs to, so this checks the order of the
    // records as well as the verdicts.
    EXPECT_EQ(verdicts, (std::vector<std::string>{"1 accepted", "0 refused", "1 accepted"}));
}

TEST_F(SelectorStandin, OtherRequestOnDeviceIsEnottyAndNotRecorded)
{
    int fd = open(SELECTOR_DEVICE_PATH, O_RDONLY);
    ASSERT_GE(fd, 0);
    LineStateRequest request = makeRequest("eth1", 1);
    Outcome outcome = issue(fd, 0xC0147738UL, &request); // same number, the record's size
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, ENOTTY);
    int on = 1;
    outcome = issue(fd, FIONBIO, &on);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, ENOTTY);
    close(fd);
    EXPECT_TRUE(recordLines().empty());
}

// A directory at the node's path opens as any directory does; the request then gets the
// kernel's answer for a directory, and no record.
TEST_F(SelectorStandin, DirectoryAtTheNodeFailsTheRequestWithEnotty)
{
    unlink(SELECTOR_DEVICE_PATH);
    ASSERT_EQ(mkdir(SELECTOR_DEVICE_PATH, 0755), 0) << strerror(errno);
    Outcome outcome = sendRequest("eth2", 1);
    // Removed before the checks, because TearDown's unlink would leave the directory in place for
    // the next test.
    rmdir(SELECTOR_DEVICE_PATH);
    EXPECT_EQ(outcome.result, -1);
    if (!checkSkippedUnderEmulation("it answers an ioctl it does not know with ENOSYS")) {
        EXPECT_EQ(outcome.error, ENOTTY);
    }
    EXPECT_TRUE(recordLines().empty());
}

// ---------------------------------------------------------------------------------------
// Everything else reaches the C library unchanged.

TEST_F(SelectorStandin, FionbioOnSocketStillWorks)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    int on = 1;
    EXPECT_EQ(ioctl(sock, FIONBIO, &on), 0);
    // Reading the flag back shows that the call reached the kernel; a result of 0 alone could come
    // from an interposer that swallowed it.
    EXPECT_NE(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
    close(sock);
}

// A descriptor number must stop counting as the device once it refers to something else, whether
// through close or through dup2.
TEST_F(SelectorStandin, DescriptorNumberReusedAfterCloseIsNoDevice)
{
    int device = open(SELECTOR_DEVICE_PATH, O_RDONLY);
    ASSERT_GE(device, 0);
    ASSERT_EQ(close(device), 0);
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    // Without the same number the rest would prove nothing, hence an assertion rather than an
    // expectation.
    ASSERT_EQ(sock, device) << "the lowest free number is expected to be reused";
    int on = 1;
    EXPECT_EQ(ioctl(sock, FIONBIO, &on), 0);
    close(sock);

    // A number taken over by dup2 is no device either.
    device = open(SELECTOR_DEVICE_PATH, O_RDONLY);
    ASSERT_GE(device, 0);
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(dup2(sock, device), device);
    EXPECT_EQ(ioctl(device, FIONBIO, &on), 0);
    close(device);
    close(sock);
    EXPECT_TRUE(recordLines().empty());
}

TEST_F(SelectorStandin, OtherPathsPassThrough)
{
    // One character longer than the node's path, so a comparison by prefix would wrongly take it
    // for the device.
    const std::string otherPath = std::string(SELECTOR_DEVICE_PATH) + "2"; // a name beside it
    const char* other = otherPath.c_str();
    int fd = open(other, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(other, &st), 0);
    // 0600 has no group or other bits, so a usual umask such as 022 leaves it unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the mode argument got through

    // The request on a plain file is the kernel's business: ENOTTY, and no record.
    fd = open(other, O_RDONLY);
    ASSERT_GE(fd, 0);
    LineStateRequest request = makeRequest("eth1", 1);
    Outcome outcome = issue(fd, IOCTL_SET_LINE_STATE, &request);
    EXPECT_EQ(outcome.result, -1);
    if (!checkSkippedUnderEmulation("it answers an ioctl it does not know with ENOSYS")) {
        EXPECT_EQ(outcome.error, ENOTTY);
    }
    close(fd);
    // removeFiles does not know this path, so it is deleted here; the open below also needs it
    // gone to fail with ENOENT.
    unlink(other);
    EXPECT_TRUE(recordLines().empty());

    // A failing open keeps its own errno.
    errno = 0;
    EXPECT_EQ(open(other, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // Opening a directory for writing gives EISDIR, an error distinct from the ENOENT just
    // checked.
    EXPECT_EQ(open("/dev/kalvet", O_WRONLY), -1);
    EXPECT_EQ(errno, EISDIR);
}

} // namespace
