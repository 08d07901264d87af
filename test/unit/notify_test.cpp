// The init system's notify protocol, received on a real AF_UNIX datagram socket: by path
// and by abstract name, and nothing at all when the environment names no socket.
#include "report/notify.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The init system's end: a datagram socket bound where NOTIFY_SOCKET will say.
class CListener {
public:
    explicit CListener(const std::string& name)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else
            ++length;
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~CListener() { close(m_fd); }
    bool bound() const { return m_bound; }
    // The next datagram, "" when none is waiting.
    std::string next()
    {
        char buffer[2048];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buffer, size_t(n));
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

void setEnv(const char* name, const std::string& value)
{
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

class NotifyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        notifyStart(); // closes the socket of the test
    }
    CTempDir m_dir{"notify"};
};

struct Address {
    const char* what;
    bool abstract;
};

class NotifyAddressTest : public NotifyTest, public ::testing::WithParamInterface<Address> {};

TEST_P(NotifyAddressTest, EveryMessageArrivesAsTheProtocolWritesIt)
{
    std::string name =
        GetParam().abstract ? "@linedetect-test-" + std::to_string(getpid()) : m_dir.at("notify");
    CListener listener(name);
    ASSERT_TRUE(listener.bound());
    setEnv("NOTIFY_SOCKET", name);
    ASSERT_EQ(notifyStart(), 1);
    notifyReady("line 0 good 3 ms");
    EXPECT_EQ(listener.next(), "READY=1\nSTATUS=line 0 good 3 ms");
    notifyStatus("line 0 good 3 ms"); // the same summary again: nothing
    EXPECT_EQ(listener.next(), "");
    notifyStatus("line 0 trouble");
    EXPECT_EQ(listener.next(), "STATUS=line 0 trouble");
    notifyStopping();
    EXPECT_EQ(listener.next(), "STOPPING=1");
}

INSTANTIATE_TEST_SUITE_P(Addresses, NotifyAddressTest,
                         ::testing::Values(Address{"path", false}, Address{"abstract", true}),
                         [](const ::testing::TestParamInfo<Address>& param) {
                             return std::string(param.param.what);
                         });

TEST_F(NotifyTest, NoSocketNamedOrOneThatCannotBeSends)
{
    for (const char* name : {"", "relative/path", "@", "/"}) {
        SCOPED_TRACE(name);
        setEnv("NOTIFY_SOCKET", name);
        EXPECT_EQ(notifyStart(), 0);
        EXPECT_EQ(notifySend("READY=1"), 0);
        notifyWatchdog(0); // no crash, nothing to send to
    }
    // A socket named that nobody listens on: the messages are lost, the service goes on.
    setEnv("NOTIFY_SOCKET", m_dir.at("nobody"));
    EXPECT_EQ(notifyStart(), 1);
    EXPECT_EQ(notifySend("READY=1"), 0);
}

// WATCHDOG=1 at half the period the init system asks for, and only for the process it
// names; the times are given, not waited for.
TEST_F(NotifyTest, WatchdogAtHalfThePeriodForItsOwnProcessOnly)
{
    std::string name = m_dir.at("notify");
    CListener listener(name);
    ASSERT_TRUE(listener.bound());
    setEnv("NOTIFY_SOCKET", name);
    struct Case {
        std::string usec, pid;
        int64_t periodNs;
    } cases[] = {
        {"", "", 0},
        {"junk", "", 0},
        {"2000000", "", 1000000000},
        {"2000000", std::to_string(getpid()), 1000000000},
        {"2000000", std::to_string(getpid() + 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("WATCHDOG_USEC=" + c.usec + " WATCHDOG_PID=" + c.pid);
        setEnv("WATCHDOG_USEC", c.usec);
        setEnv("WATCHDOG_PID", c.pid);
        ASSERT_EQ(notifyStart(), 1);
        EXPECT_EQ(notifyWatchdogPeriodNs(), c.periodNs);
        const int64_t start = 5000000000;
        notifyWatchdog(start);
        if (c.periodNs == 0) {
            EXPECT_EQ(listener.next(), "");
            continue;
        }
        EXPECT_EQ(listener.next(), "WATCHDOG=1");
        notifyWatchdog(start + c.periodNs - 1);
        EXPECT_EQ(listener.next(), "");
        notifyWatchdog(start + c.periodNs);
        EXPECT_EQ(listener.next(), "WATCHDOG=1");
    }
}

} // namespace
