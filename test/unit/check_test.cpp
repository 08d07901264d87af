// The preflight check's findings: gateway and lease files against what they must give, the
// resource file and the device; then the route check on veth links of this test's own network
// namespace, with and without per-line rules. Runs inside test/support/sandbox.
#include "check_output.h"
#include "check_run.h"
#include "config/ini_file.h"
#include "config/wan_config.h"
#include "line_checks.h"
#include "log/resource_text.h"
#include "platform_checks.h"
#include "port_holders.h"
#include "probe/dns_probe.h"
#include "probe/scheduler.h"

#include "fixture.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const GOOD_RESOURCE = "[Resource]\n200 = line %d is good\n204 = unreadable: %s\n";

// Two probed loopback lines that need no finding; cases add what they are about.
const std::string TWO_LINES = "[WAN_INTERFACE_1]\nWan = lo\nEnable = 1\nIP = 127.0.0.2\n"
                              "DNS1 = 127.0.0.53\nDNS2 = 127.0.0.54\n"
                              "[WAN_INTERFACE_2]\nWan = lo\nEnable = 1\nIP = 127.0.0.3\n"
                              "DNS1 = 127.0.0.55\nDNS2 = 127.0.0.56\n";

// A lease path in one of the forms the loader must refuse, or a file with this text.
enum class Lease { Text, Symlink, Fifo, OtherOwner, HardLink, WorldWritable };
// For Fifo the text is ignored, since nothing is written into the pipe. The other refused forms
// carry a readable lease, so that a refusal can only come from the form of the path.
struct LeaseSpec {
    Lease form;
    std::string text;
};

// The files of one check, in a private directory.
class CCheckFiles {
public:
    CCheckFiles() : m_dir("check") {}

    CheckOptions options(const std::string& gateway, const std::map<int, LeaseSpec>& leases = {},
                         const char* resource = GOOD_RESOURCE, bool device = true)
    {
        writeFile(m_dir.at("gateway.conf"), gateway);
        for (const auto& [number, lease] : leases)
            makeLease(m_dir.at("eth" + std::to_string(number) + ".conf"), lease);
        if (resource)
            writeFile(m_dir.at("resource.ini"), resource);
        if (device)
            writeFile(m_dir.at("device"), "");
        CheckOptions o;
        o.gateway = m_dir.at("gateway.conf");
        o.leaseDir = m_dir.path();
        o.resource = m_dir.at("resource.ini");
        o.device = m_dir.at("device");
        return o;
    }

private:
    // Returns void because the ASSERT macros need it. A failed ASSERT ends this function only:
    // options() goes on and the test runs with an incomplete lease path, though it is already
    // marked as failed.
    void makeLease(const std::string& path, const LeaseSpec& lease)
    {
        switch (lease.form) {
        case Lease::Text:
            writeFile(path, lease.text);
            break;
        case Lease::Symlink:
            writeFile(path + ".real", lease.text);
            ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
            break;
        case Lease::Fifo:
            // Opening a FIFO for reading blocks until a writer comes, and there is none here. A
            // loader that opened it plainly would hang instead of refusing it.
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case Lease::OtherOwner:
            writeFile(path, lease.text);
            // Giving a file to another uid needs privilege over that uid, one reason these tests
            // depend on the sandbox. The number 4242 comes back in the refusal text that
            // LeaseFileNotUsedSaysWhy expects.
            ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
            break;
        case Lease::HardLink:
            writeFile(path + ".real", lease.text);
            // Both names now refer to one inode with a link count of 2. Unlike a symbolic link,
            // the path itself looks like a regular file, so only the count gives it away.
            ASSERT_EQ(link((path + ".real").c_str(), path.c_str()), 0);
            break;
        case Lease::WorldWritable:
            writeFile(path, lease.text);
            // The mode is set after the file is made, because the umask would take the write bits
            // for group and others out of a creation mode.
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            break;
        }
    }

    CTempDir m_dir;
};

// "act CODE LINE KEY" per finding, sorted: one list to compare, readable in a failure.
// Without withInfo, the findings to act on only.
std::vector<std::string> summary(const Findings& findings, bool withInfo = false)
{
    std::vector<std::string> out;
    for (const Finding& f : findings)
        if (withInfo || f.severity == Severity::Act)
            out.push_back(std::string(f.severity == Severity::Act ? "act " : "info ") + f.code +
                          " " + std::to_string(f.line) + " " + f.key);
    std::sort(out.begin(), out.end());
    return out;
}

class CheckTest : public ::testing::Test {
protected:
    // RouteCheckTest inherits this SetUp, so the requirement holds for its tests too. It comes too
    // late for SetUpTestSuite, which has its own test for the sandbox.
    void SetUp() override { REQUIRE_SANDBOX(); }
    CCheckFiles m_files;
};

struct FileCase {
    const char* name;
    std::string gateway;
    std::map<int, LeaseSpec> leases;
    // Holds what the case is about, in any order. The notes for sections absent from the gateway
    // text are added by the loop that runs the cases.
    std::vector<std::string> findings;
};

TEST_F(CheckTest, GatewayAndLeaseFilesGiveTheirFindings)
{
    std::string line3 = "[WAN_INTERFACE_3]\nWan = lo\nEnable = 1\n";
    std::string dhcp3 =
        line3 + "AutoIP = 1\nIP = 127.0.0.4\nDNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n";
    const FileCase cases[] = {
        {"sound", TWO_LINES, {}, {}},
        {"address typos",
         TWO_LINES + line3 + "IP = 10.0.0.1 x\nDNS1 = abc\nDNS2 = 127.1.2\n",
         {},
         {"act address-form 2 IP", "act no-address 2 DNS1", "act address-form 2 DNS2",
          "act not-local 2 IP"}},
        {"octal part",
         TWO_LINES + line3 + "IP = 127.0.0.010\nDNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {},
         {"act address-form 2 IP"}},
        {"white space after a lease address is no finding",
         TWO_LINES + dhcp3,
         {{4, {Lease::Text, "127.0.0.5 \r\n127.0.0.58\t\n127.0.0.59"}}},
         {}},
        {"address not on this host",
         TWO_LINES + line3 + "IP = 192.0.2.1\nDNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {},
         {"act not-local 2 IP"}},
        {"two lines with one address",
         TWO_LINES + line3 + "IP = 127.0.0.3\nDNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {},
         {"act shared-address 2 IP"}},
        {"a server that is the line's own address",
         TWO_LINES + line3 + "IP = 127.0.0.4\nDNS1 = 127.0.0.4\nDNS2 = 127.0.0.57\n",
         {},
         {"act dns-is-own-address 2 DNS1"}},
        {"no DNS server", TWO_LINES + line3 + "IP = 127.0.0.4\n", {}, {"act no-dns 2 DNS1"}},
        {"one DNS server",
         TWO_LINES + line3 + "IP = 127.0.0.4\nDNS2 = 127.0.0.57\n",
         {},
         {"info one-dns 2 DNS1"}},
        {"no address", TWO_LINES + line3 + "DNS1 = 127.0.0.57\n", {}, {"act no-ip 2 IP"}},
        {"lease file used",
         TWO_LINES + dhcp3,
         {{4, {Lease::Text, "127.0.0.5\n127.0.0.58\n127.0.0.59\n"}}},
         {}},
        {"lease file with a short form",
         TWO_LINES + dhcp3,
         {{4, {Lease::Text, "127.5\n127.0.0.58\n"}}},
         {"act address-form 2 IP", "info one-dns 2 DNS2"}},
        {"lease file missing", TWO_LINES + dhcp3, {}, {"act lease-unused 2 AutoIP"}},
        {"lease path a symbolic link",
         TWO_LINES + dhcp3,
         {{4, {Lease::Symlink, "127.0.0.5\n127.0.0.58\n"}}},
         {"act lease-unused 2 AutoIP"}},
        {"lease path a FIFO",
         TWO_LINES + dhcp3,
         {{4, {Lease::Fifo, ""}}},
         {"act lease-unused 2 AutoIP"}},
        {"lease file of another user",
         TWO_LINES + dhcp3,
         {{4, {Lease::OtherOwner, "127.0.0.5\n127.0.0.58\n"}}},
         {"act lease-unused 2 AutoIP"}},
        {"a lease line too long to read",
         TWO_LINES + dhcp3,
         {{4, {Lease::Text, "127.0.0.5" + std::string(1100, ' ') + "\n127.0.0.58\n"}}},
         {"act lease-unused 2 AutoIP"}},
        {"Enable outside 0 to 65535",
         TWO_LINES + "[WAN_INTERFACE_3]\nWan = lo\nEnable = 4294967297\nIP = 127.0.0.4\n"
                     "DNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n[WAN_INTERFACE_4]\nWan = lo\n"
                     "Enable = 65536\n",
         {},
         {"act enable-range 2 Enable", "act enable-range 3 Enable", "info disabled 3 Enable"}},
        {"AutoIP with Enable 2",
         TWO_LINES + "[WAN_INTERFACE_3]\nWan = lo\n" +
             "Enable = 2\nAutoIP = 1\nIP = 127.0.0.4\n"
             "DNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {{4, {Lease::Text, "127.0.0.5\n127.0.0.58\n"}}},
         {"act autoip-ignored 2 AutoIP"}},
        {"PPP and disabled lines",
         TWO_LINES + "[WAN_INTERFACE_3]\nWan = ppp0\nEnable = 1\n[WAN_INTERFACE_4]\nWan = lo\n"
                     "Enable = no\nIP = 127.0.0.4\nDNS1 = 127.0.0.57\n",
         {},
         {"info ppp 2 Wan", "info disabled 3 Enable"}},
        {"Enable as a word that means on",
         TWO_LINES + "[WAN_INTERFACE_3]\nWan = lo\nEnable = Yes\nIP = 127.0.0.4\n"
                     "DNS1 = 127.0.0.57\n[WAN_INTERFACE_4]\nWan = lo\nEnable = on\n",
         {},
         {"act enable-word 2 Enable", "act enable-word 3 Enable"}},
        {"a section written twice",
         TWO_LINES + dhcp3 + "[WAN_INTERFACE_1]\nMTU = 1500\n[WAN_INTERFACE_3]\nEnable = 0\n",
         {},
         {"act section-repeated 0 ", "act section-repeated 2 ", "act key-repeated 2 Enable",
          "info disabled 2 Enable"}},
        {"a key given twice in one section",
         TWO_LINES + line3 + "IP = 127.0.0.4\nDNS1 = 127.0.0.57\nDNS1 = 127.0.0.58\n",
         {},
         {"act key-repeated 2 DNS1", "info one-dns 2 DNS2"}},
        // A line that takes its lease does not read IP, DNS1, DNS2; a PPP line reads only
        // Wan and Enable: a repeat of a key not read is told, not to be acted on.
        {"a key given twice that the line does not read",
         TWO_LINES + dhcp3 +
             "IP = 127.0.0.9\n[WAN_INTERFACE_4]\nWan = ppp0\nEnable = 1\n"
             "DNS1 = 1.1.1.1\nDNS1 = 1.0.0.1\n",
         {{4, {Lease::Text, "127.0.0.5\n127.0.0.58\n127.0.0.59\n"}}},
         {"info key-repeated 2 IP", "info key-repeated 3 DNS1", "info ppp 3 Wan"}},
        {"a key given twice that the line reads when its lease is missing",
         TWO_LINES + dhcp3 + "IP = 127.0.0.4\n",
         {},
         {"act key-repeated 2 IP", "act lease-unused 2 AutoIP"}},
        {"near misses of the keys read",
         TWO_LINES + "[WAN_INTERFACE_3]\nwan = lo\nEnabled = 1\nAutoIp = 1\nIp = 127.0.0.4\n"
                     "DSN1 = 127.0.0.57\nDNS = 127.0.0.58\n",
         {},
         {"act key-name 2 wan", "act key-name 2 Enabled", "act key-name 2 AutoIp",
          "act key-name 2 Ip", "act key-name 2 DSN1", "act key-name 2 DNS",
          "info disabled 2 Enable"}},
        // A letter for the digit is a typo ("DNSl" for DNS1); only a digit for a digit
        // (DNS3) is another key.
        {"a letter for a key's digit",
         TWO_LINES + line3 + "IP = 127.0.0.4\nDNSl = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {},
         {"act key-name 2 DNSl", "info one-dns 2 DNS1"}},
        // Two letters off a key of four is another key: MDNS is no DNS1 mistyped.
        {"a key of the appliance two letters off a short one",
         TWO_LINES + line3 + "IP = 127.0.0.4\nDNS2 = 127.0.0.58\nMDNS = 1\n",
         {},
         {"info one-dns 2 DNS1"}},
        {"a near miss beside the key it misses is no finding",
         TWO_LINES + line3 +
             "IP = 127.0.0.4\nIPs = 127.0.0.4\nDNS1 = 127.0.0.57\n"
             "DNS2 = 127.0.0.58\n",
         {},
         {}},
        {"the appliance's own sections and keys",
         TWO_LINES + line3 +
             "IP = 127.0.0.4\nDNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\nDNS3 = 127.0.0.59\n"
             "MTU = 1500\nMAC = 02:00:00:00:00:01\nName = fibre\nIPv6 = 1\nVLAN = 7\nMTU = 1492\n"
             "MDNS = 1\n"
             "[LAN]\nIP = 192.168.1.1\nEnabled = 1\n[LAN]\nDSN1 = 1.1.1.1\n[WAN]\nMode = 2\n",
         {},
         {}},
        {"WAN sections the service never reads",
         TWO_LINES + "[WAN_INTERFACE_5]\nWan = lo\n[WAN_INTERFACE_0]\nWan = lo\n"
                     "[wan_interface_3]\nWan = lo\n[WAN_INTERFACE_04]\nWan = lo\n"
                     "[WAN_INTERFACE_x]\n",
         {},
         {"act section-number -1 [WAN_INTERFACE_5]", "act section-number -1 [WAN_INTERFACE_0]",
          "act section-number -1 [WAN_INTERFACE_x]", "act section-name -1 [wan_interface_3]",
          "act section-name -1 [WAN_INTERFACE_04]"}},
        {"section headers the service cannot read",
         "\xEF\xBB\xBF[WAN_INTERFACE_1]\nWan = lo\nEnable = 1\nIP = 127.0.0.2\nDNS1 = 127.0.0.53\n"
         "[WAN_INTERFACE_2] ; office\nWan = lo\n[WAN INTERFACE 3]\nWan = lo\n"
         "[WAN_INTERFACE_4\nWan = lo\n[WAN_INTERFACE_4] x=1\n",
         {},
         {"act section-header -1 ", "act section-header -1 ", "act section-header -1 ",
          "act section-header -1 ", "act section-name -1 [WAN INTERFACE 3]", "act idle -1 ",
          "info disabled 0 Enable", "info disabled 1 Enable", "info disabled 3 Enable"}},
        {"a line too long to read",
         TWO_LINES + line3 + "IP = 127.0.0.4\nDNS1 = 127.0.0.57" + std::string(1100, ' ') +
             "\nDNS2 = 127.0.0.58\n",
         {},
         {"act line-too-long -1 ", "info one-dns 2 DNS1"}},
        {"a lease address this host does not have",
         TWO_LINES + dhcp3,
         {{4, {Lease::Text, "192.0.2.9\n127.0.0.58\n127.0.0.59\n"}}},
         {"act stale-lease 2 IP"}},
        {"one line enabled: the service idles",
         "[WAN_INTERFACE_1]\nWan = lo\nEnable = 1\nIP = 127.0.0.2\nDNS1 = 127.0.0.53\n",
         {},
         {"act idle -1 ", "info one-dns 0 DNS2"}},
        {"two PPP lines enabled: the service idles",
         "[WAN_INTERFACE_1]\nWan = ppp0\nEnable = 1\n[WAN_INTERFACE_2]\nWan = ppp1\nEnable = 1\n",
         {},
         {"act idle -1 ", "info ppp 0 Wan", "info ppp 1 Wan"}},
        {"no Wan",
         TWO_LINES + "[WAN_INTERFACE_3]\nWan =\nEnable = 1\nIP = 127.0.0.4\n"
                     "DNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {},
         {"act no-wan 2 Wan"}},
        {"Wan not on this host",
         TWO_LINES + "[WAN_INTERFACE_3]\nWan = eth9\nEnable = 1\nIP = 127.0.0.4\n"
                     "DNS1 = 127.0.0.57\nDNS2 = 127.0.0.58\n",
         {},
         {"act wan-missing 2 Wan"}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCheckFiles files;
        CHangGuard guard("the check of a gateway and its lease files");
        CheckResult result = runCheck(files.options(c.gateway, c.leases));
        std::vector<std::string> want = c.findings;
        // A line without a section is a disabled one.
        for (int i = 0; i < LINE_COUNT; ++i)
            if (c.gateway.find("[WAN_INTERFACE_" + std::to_string(i + 1) + "]") ==
                std::string::npos)
                want.push_back("info disabled " + std::to_string(i) + " Enable");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(summary(result.findings, true), want);
        bool act = std::any_of(want.begin(), want.end(),
                               [](const std::string& f) { return f.rfind("act", 0) == 0; });
        EXPECT_EQ(result.status, act ? CHECK_FINDINGS : CHECK_SOUND);
    }
}

// Each header the service cannot read is named with what is wrong with it and where its
// items go instead.
TEST_F(CheckTest, UnreadableHeadersSayWhatIsWrong)
{
    const struct {
        const char* header;
        const char* says;
    } cases[] = {
        {"\xEF\xBB\xBF[WAN_INTERFACE_3]", "starts with a byte-order mark"},
        {"[WAN_INTERFACE_3] ; fibre", "text follows its ']' (' ; fibre')"},
        {"[WAN_INTERFACE_3", "it has no closing ']'"},
        {"[WAN INTERFACE 3]", "a space or '-' where the name has '_'"},
        {"[wan_interface_3]", "another case: names are case-sensitive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        CCheckFiles files;
        CheckResult result =
            runCheck(files.options(TWO_LINES + c.header + "\nWan = lo\nEnable = 1\n"));
        auto f = std::find_if(result.findings.begin(), result.findings.end(), [](const Finding& x) {
            return x.code == "section-header" || x.code == "section-name";
        });
        ASSERT_NE(f, result.findings.end()) << ::testing::PrintToString(summary(result.findings));
        EXPECT_NE(f->text.find(c.says), std::string::npos) << f->text;
        if (f->code == "section-header") {
            EXPECT_NE(f->text.find("line 13 of the gateway file"), std::string::npos) << f->text;
            EXPECT_NE(f->text.find("its items stay in [WAN_INTERFACE_2]"), std::string::npos)
                << f->text;
        }
    }
}

// The report for people fits an 80-column console down to its findings: the table's cells
// are cut, and the whole texts follow below it, wrapped.
TEST_F(CheckTest, TextReportTableAndDetailFitEightyColumns)
{
    CheckResult result = runCheck(m_files.options(
        TWO_LINES + "[WAN_INTERFACE_3]\nWan = enp0s31f6-uplink\nEnable = 1\n"
                    "IP = 255.255.255.254 and a long comment that goes on and on for a while\n"
                    "DNS1 = 255.255.255.253\nDNS2 = 255.255.255.252\n"
                    "[WAN_INTERFACE_4]\nWan = lo\nEnable = 1\nAutoIP = 1\n"));
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    printText(result, out, out);
    fclose(out);
    std::string report(text, size);
    free(text);
    std::vector<std::string> lines = splitLines(report);
    ASSERT_GT(lines.size(), 8u) << report;
    EXPECT_EQ(lines[2].rfind("line  Wan", 0), 0u) << report;
    EXPECT_NE(lines[5].find("enp0s~"), std::string::npos) << report;
    size_t findings = 0;
    while (findings < lines.size() && lines[findings].rfind("act ", 0) != 0 &&
           lines[findings].rfind("info ", 0) != 0)
        ++findings;
    ASSERT_LT(findings, lines.size()) << report;
    for (size_t i = 1; i < findings; ++i) // the first line names the files
        EXPECT_LE(lines[i].size(), 79u) << lines[i];
    EXPECT_NE(report.find("line 2 [WAN_INTERFACE_3] Wan enp0s31f6-uplink: enabled, static"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("    IP '255.255.255.254 and a long comment"), std::string::npos)
        << report;
    EXPECT_NE(report.find("(lease file " + result.options.leaseDir + "/eth5.conf is missing)"),
              std::string::npos)
        << report;
}

// A UDP socket bound on a line's address (or on every address) at one of the service's
// probe ports, by another process than the service: the check names the port and who
// holds it, for each line it concerns.
int boundUdp(const char* address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = inet_addr(address);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

TEST_F(CheckTest, ProbePortsHeldByAnotherProcessAreNamed)
{
    SKIP_UNDER_EMULATION("its /proc/net/udp is the host kernel's, whose byte order need not be "
                         "the target's");
    int mine = boundUdp("127.0.0.2", 3501);
    int every = boundUdp("0.0.0.0", 3598);
    int outside = boundUdp("127.0.0.2", 3499); // not a probe port
    ASSERT_GE(mine, 0);
    ASSERT_GE(every, 0);
    ASSERT_GE(outside, 0);
    CheckResult result = runCheck(m_files.options(TWO_LINES));
    std::vector<PortHolder> holders = probePortHolders(hostIp("127.0.0.2"));
    close(mine);
    close(every);
    close(outside);
    EXPECT_EQ(summary(result.findings),
              (std::vector<std::string>{"act ports-held 0 IP", "act ports-held 1 IP"}));
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].port, 3501);
    EXPECT_EQ(holders[0].address, hostIp("127.0.0.2"));
    EXPECT_EQ(holders[0].pid, getpid());
    EXPECT_EQ(holders[0].uid, 0u);
    EXPECT_FALSE(holders[0].isService);
    EXPECT_EQ(holders[1].port, 3598);
    EXPECT_EQ(holders[1].address, 0u);
    auto f = std::find_if(result.findings.begin(), result.findings.end(),
                          [](const Finding& x) { return x.code == "ports-held" && x.line == 0; });
    ASSERT_NE(f, result.findings.end());
    std::string who =
        "process " + std::to_string(getpid()) + " (" + holders[0].command + ", uid 0)";
    EXPECT_NE(f->text.find("port 3501, 3598 (every address) by " + who), std::string::npos)
        << f->text;
}

// The service's own probe ports are no finding: the running service holds them.
TEST_F(CheckTest, ProbePortsHeldByTheServiceAreNoFinding)
{
    SKIP_UNDER_EMULATION(
        "the service is a target program, which it cannot start without binfmt");
    startTestLog(0, /*writeOnly=*/true);
    createDevice();
    writeFile("/etc/kalvet/gateway.conf", TWO_LINES);
    sys::CProcess service;
    ASSERT_TRUE(service.start({LINEDETECT_BIN, "app"}, true));
    ASSERT_TRUE(service.waitFor("line 1 use port 3501 ----------", 10));
    CheckResult result = runCheck(m_files.options(TWO_LINES));
    std::vector<PortHolder> holders = probePortHolders(hostIp("127.0.0.2"));
    EXPECT_EQ(summary(result.findings), std::vector<std::string>{});
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].port, 3501);
    EXPECT_EQ(holders[0].pid, service.pid());
    EXPECT_TRUE(holders[0].isService);
}

// When the kernel's addresses cannot be read (the check then says that its address checks
// are incomplete), no line is said to have an address that is not the host's.
TEST_F(CheckTest, UnreadableHostAddressesBlameNoLine)
{
    // A normal run supplies surveyed lines that are known to be good; checkLines is then called on
    // them directly, with host data that a real kernel would not easily be made to return.
    CheckResult result = runCheck(m_files.options(TWO_LINES));
    ASSERT_TRUE(result.survey.ok);
    const HostRoutes unread = {EACCES, {}};
    Findings findings;
    checkLines(result.survey.lines, unread, findings);
    // Only findings to act on are compared, so notes about the two absent lines would not matter
    // here.
    EXPECT_EQ(summary(findings), std::vector<std::string>{});
}

TEST_F(CheckTest, ValuesAreTheLoadersWithTheirTexts)
{
    CheckResult result = runCheck(
        m_files.options(TWO_LINES + "[WAN_INTERFACE_3]\nWan = lo\nEnable = 1\nAutoIP = 1\n",
                        {{4, {Lease::Text, "127.0.0.5\n127.0.0.58 x\n"}}}));
    ASSERT_TRUE(result.survey.ok);
    const LineSurvey& line = result.survey.lines[2];
    EXPECT_EQ(line.source, AddressSource::LeaseFile);
    EXPECT_EQ(line.config.ip, hostIp("127.0.0.5"));
    EXPECT_EQ(line.fields[0].text, "127.0.0.5");
    EXPECT_EQ(line.config.dns1, hostIp("127.0.0.58"));
    EXPECT_EQ(line.fields[1].text, "127.0.0.58 x");
    // The lease has two rows only. An absent server is 0, not an error of the survey.
    EXPECT_EQ(line.config.dns2, 0u);
}

TEST_F(CheckTest, LeaseFileNotUsedSaysWhy)
{
    std::string gateway =
        TWO_LINES + std::string("[WAN_INTERFACE_3]\nWan = lo\nEnable = 1\n"
                                "AutoIP = 1\nIP = 127.0.0.4\nDNS1 = 127.0.0.57\n");
    const struct {
        LeaseSpec lease;
        bool present;
        const char* why;
    } cases[] = {
        {{Lease::Text, ""}, false, "is missing"},
        {{Lease::Symlink, "127.0.0.5\n"},
         true,
         "is a symbolic link, which the service does not follow"},
        {{Lease::Fifo, ""}, true, "is not a regular file"},
        {{Lease::OtherOwner, "127.0.0.5\n"},
         true,
         "is owned by uid 4242, neither root nor the service's user"},
        {{Lease::HardLink, "127.0.0.5\n"},
         true,
         "has 2 links: a second name may be a link to another file, so the service reads none"},
        {{Lease::WorldWritable, "127.0.0.5\n"},
         true,
         "is writable by group or others (mode 0666): anyone could set the line's addresses, "
         "so the service reads none"},
        {{Lease::Text, "127.0.0.5\n127.0.0.5" + std::string(1100, ' ') + "\n"},
         true,
         "has a line over 1023 characters, so the service reads none of it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        CCheckFiles files;
        std::map<int, LeaseSpec> leases;
        if (c.present)
            leases[4] = c.lease;
        CHangGuard guard("the check beside a planted lease path");
        CheckResult result = runCheck(files.options(gateway, leases));
        const LineSurvey& line = result.survey.lines[2];
        EXPECT_EQ(line.source, AddressSource::GatewayFile);
        EXPECT_EQ(line.leaseUnused, c.why);
        EXPECT_EQ(line.config.ip, hostIp("127.0.0.4")); // the gateway file's, as the loader did
        for (const AddressField& field : line.fields)   // nothing of a refused file is shown
            EXPECT_NE(field.text, "127.0.0.5");
    }
}

// The check opens each file once, without blocking, and reads what it opened: a FIFO put
// at the path after that is neither opened nor waited on.
TEST_F(CheckTest, FilesAreReadOnTheDescriptorTheCheckOpened)
{
    CTempDir dir("check");
    std::string path = dir.at("gateway.conf");
    writeFile(path, "[S]\nk = as opened\n");
    CHangGuard guard("reading a file swapped for a FIFO");
    CheckedFile file = openChecked(path);
    ASSERT_GE(file.fd, 0) << file.why;
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    CIniFile ini;
    ASSERT_TRUE(ini.Load(file.readPath));
    EXPECT_EQ(ini.GetValue("S", "k"), "as opened");
    closeChecked(file);
    CheckedFile fifo = openChecked(path);
    EXPECT_EQ(fifo.fd, -1);
    EXPECT_TRUE(fifo.notRegular);
    EXPECT_EQ(fifo.why, "not a regular file");
}

TEST_F(CheckTest, LeaseDirectoryNameIsTakenLiterally)
{
    // The loader formats the lease path: a '%' of the directory must not become a conversion.
    CheckOptions o = m_files.options(TWO_LINES + "[WAN_INTERFACE_3]\nWan = lo\nEnable = 1\n"
                                                 "AutoIP = 1\n");
    // Taken as conversions, %s would read and %n would write through arguments that were not
    // passed for them. The directory is changed after options() has run, so the gateway, resource
    // and device files stay in the parent.
    o.leaseDir += "/100%s%n";
    ASSERT_EQ(mkdir(o.leaseDir.c_str(), 0755), 0);
    // Written by hand because options() puts leases directly into its own directory, not into this
    // subdirectory.
    writeFile(o.leaseDir + "/eth4.conf", "127.0.0.5\n127.0.0.58\n127.0.0.59\n");
    CheckResult result = runCheck(o);
    // With a wrongly built path the file would not be found and the source would not be LeaseFile.
    EXPECT_EQ(result.survey.lines[2].source, AddressSource::LeaseFile);
    EXPECT_EQ(result.survey.lines[2].config.ip, hostIp("127.0.0.5"));
}

TEST_F(CheckTest, ResourceFileAndDevice)
{
    // The dots alone fill RESOURCE_TEXT_MAX, and the number printed for %d adds at least one
    // character, so the text is too long whatever the line number. The string must outlive the
    // table below, which keeps its c_str() pointer.
    std::string tooLong = "[Resource]\n200 = %d" + std::string(RESOURCE_TEXT_MAX, '.') + "\n";
    // A text may have fewer conversions than its number is given, but not others: 203 passes as
    // plain "blocking" and fails with %s. In "100%%" the doubled sign prints a percent sign and
    // takes no argument, so 201 passes with its one %d. The wrong texts give one finding each,
    // keyed by section and number.
    const struct {
        const char* name;
        const char* resource; // nullptr: no file
        bool device;
        std::vector<std::string> findings;
    } cases[] = {
        {"no resource file", nullptr, true, {"act resource-missing -1 "}},
        {"texts that fit", "[Resource]\n201 = trouble on %d, 100%%\n203 = blocking\n", true, {}},
        {"wrong conversions",
         "[Resource]\n200 = line %s\n202 = %d\n203 = %s\n205 = %d %d\n208 = %n\n",
         true,
         {"act resource-text -1 [Resource] 200", "act resource-text -1 [Resource] 202",
          "act resource-text -1 [Resource] 203", "act resource-text -1 [Resource] 205",
          "act resource-text -1 [Resource] 208"}},
        {"a text too long", tooLong.c_str(), true, {"act resource-text -1 [Resource] 200"}},
        {"no device", GOOD_RESOURCE, false, {"act device-missing -1 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCheckFiles files;
        CheckResult result = runCheck(files.options(TWO_LINES, {}, c.resource, c.device));
        // The gateway text leaves two lines without a section; their notes are left out by
        // summary(), so the table holds findings about the resource file and device only.
        EXPECT_EQ(summary(result.findings), c.findings);
    }
}

TEST_F(CheckTest, UnreadableGatewayFileIsAReadError)
{
    CheckOptions o = m_files.options(TWO_LINES);
    // Changes the path after the files were written, so the gateway file exists under its old name
    // but not under the one asked for.
    o.gateway += ".missing";
    CheckResult result = runCheck(o);
    EXPECT_FALSE(result.survey.ok);
    EXPECT_EQ(result.survey.error, "No such file or directory");
    // A status of its own, distinct from CHECK_FINDINGS: a caller can tell a file that could not
    // be read from one that was read and has faults.
    EXPECT_EQ(result.status, CHECK_READ_ERROR);
}

// ---- the command line

struct ArgsCase {
    std::vector<std::string> args;
    std::string error; // "" when the line parses
    std::string gateway;
    bool json, probe, help, version;
};

ParsedOptions parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "linedetect-check");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parseOptions(int(args.size()), argv.data());
}

TEST(CheckOptionsTest, EachFormAndEachMistake)
{
    const std::string conf = GATEWAY_CONF_PATH;
    const ArgsCase cases[] = {
        {{}, "", conf, false, false, false, false},
        {{"--gateway", "g.conf", "--json"}, "", "g.conf", true, false, false, false},
        {{"--gateway=g.conf", "--probe"}, "", "g.conf", false, true, false, false},
        {{"--gateway="}, "", "", false, false, false, false},
        {{"-h"}, "", conf, false, false, true, false},
        {{"--help"}, "", conf, false, false, true, false},
        {{"--version"}, "", conf, false, false, false, true},
        {{"--lease-dir"}, "--lease-dir needs a value", conf, false, false, false, false},
        {{"--verbose"}, "unknown argument --verbose", conf, false, false, false, false},
        {{"--json=1"}, "--json takes no value", conf, false, false, false, false},
        {{"-x"}, "unknown argument -x", conf, false, false, false, false},
        {{"--json", "extra"}, "unknown argument extra", conf, true, false, false, false},
    };
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParsedOptions p = parse(c.args);
        EXPECT_EQ(p.ok, c.error.empty());
        EXPECT_EQ(p.error, c.error);
        if (!c.error.empty())
            continue;
        EXPECT_EQ(p.options.gateway, c.gateway);
        EXPECT_EQ(p.options.json, c.json);
        EXPECT_EQ(p.options.probe, c.probe);
        EXPECT_EQ(p.help, c.help);
        EXPECT_EQ(p.version, c.version);
    }
}

// ---- the route check, on links of this namespace

void run(const std::string& command)
{
    // system() goes through the shell and gives 0 only when the command exits with 0, so steps
    // joined by && fail at the first that fails. The ASSERT ends this function, not the calling
    // test, which goes on to its next statement.
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

// eth2 and eth3 as veth ends with addresses, and a default route out of eth2 only, in the
// main table and in line 0's own (101, with its rule).
class RouteCheckTest : public CheckTest {
protected:
    static void SetUpTestSuite()
    {
        if (!inSandbox())
            return;
        run("ip link add eth2 type veth peer name isp2 && ip link add eth3 type veth peer name isp3"
            " && for l in eth2 isp2 eth3 isp3; do ip link set $l up; done"
            " && ip addr add 198.51.100.2/24 dev eth2 && ip addr add 203.0.113.2/24 dev eth3"
            " && ip route add default via 198.51.100.1 dev eth2"
            " && ip route add default via 198.51.100.1 dev eth2 table 101"
            " && ip rule add from 198.51.100.2 lookup 101");
    }
    void TearDown() override
    {
        if (inSandbox())
            removeLineTable();
    }
    // What a case may have added for line 1: its rule and table 102.
    static void removeLineTable()
    {
        run("ip rule del from 203.0.113.2 lookup 102 2>/dev/null;"
            " ip route flush table 102 2>/dev/null; true");
    }

    // Line 0 on eth2, line 1 on eth3, both naming the server.
    CheckResult check(const std::string& server1)
    {
        return runCheck(m_files.options(
            "[WAN_INTERFACE_1]\nWan = eth2\nEnable = 1\nIP = 198.51.100.2\nDNS1 = 192.0.2.53\n"
            "[WAN_INTERFACE_2]\nWan = eth3\nEnable = 1\nIP = 203.0.113.2\nDNS1 = " +
            server1 + "\n"));
    }
};

TEST_F(RouteCheckTest, OwnSubnetsPassWithoutRules)
{
    // Both servers lie in the /24 of their own interface, so the connected routes in the main
    // table already lead out of the right link.
    CheckResult result = runCheck(m_files.options(
        "[WAN_INTERFACE_1]\nWan = eth2\nEnable = 1\nIP = 198.51.100.2\nDNS1 = 198.51.100.53\n"
        "[WAN_INTERFACE_2]\nWan = eth3\nEnable = 1\nIP = 203.0.113.2\nDNS1 = 203.0.113.53\n"));
    EXPECT_EQ(result.status, CHECK_SOUND) << ::testing::PrintToString(summary(result.findings));
    ASSERT_EQ(result.routes.size(), 2u);
    EXPECT_EQ(result.routes[0].egress, "eth2");
    EXPECT_EQ(result.routes[1].egress, "eth3");
    EXPECT_EQ(result.routes[1].answer.source, hostIp("203.0.113.2"));
}

TEST_F(RouteCheckTest, WithoutPerLineRulesTheLineLeavesByAnotherInterface)
{
    CheckResult result = check("192.0.2.53");
    EXPECT_EQ(result.status, CHECK_FINDINGS);
    EXPECT_EQ(summary(result.findings), (std::vector<std::string>{"act route-egress 1 DNS1"}));
    const Finding& f = *std::find_if(result.findings.begin(), result.findings.end(),
                                     [](const Finding& x) { return x.code == "route-egress"; });
    EXPECT_NE(f.text.find("queries from 203.0.113.2 to 192.0.2.53 leave by eth2, not eth3"),
              std::string::npos)
        << f.text;
    ASSERT_EQ(result.routes.size(), 2u);
    // The recorded route must agree with the finding, so both come from the same answer of the
    // kernel.
    EXPECT_EQ(result.routes[1].egress, "eth2");
}

TEST_F(RouteCheckTest, WithPerLineRulesThePassPasses)
{
    // The route is asked for what the service sends: UDP to port 53 from the line's address.
    const std::string rules[] = {"from 203.0.113.2", "from 203.0.113.2 ipproto udp dport 53"};
    for (const std::string& rule : rules) {
        SCOPED_TRACE(rule);
        // The table gets its route before the rule points to it. The second rule matches only a
        // lookup that names UDP and port 53; without these the kernel would pass it over and
        // answer from the main table with eth2.
        run("ip route add default via 203.0.113.1 dev eth3 table 102 && ip rule add " + rule +
            " lookup 102");
        CheckResult result = check("192.0.2.53");
        // Removed by its own selector, since removeLineTable() names just the plain one. For the
        // plain rule its second attempt finds nothing, which it tolerates. All is undone before
        // the ASSERT, which could leave the test early.
        run("ip rule del " + rule + " lookup 102");
        removeLineTable();
        EXPECT_EQ(summary(result.findings), std::vector<std::string>{});
        ASSERT_EQ(result.routes.size(), 2u);
        EXPECT_EQ(result.routes[1].egress, "eth3");
        // Shows that the answer came through the rule and not from some other route out of eth3.
        EXPECT_EQ(result.routes[1].answer.table, 102u);
    }
}

// A server that is the line's own address has its finding; no route is asked for it, so no
// second finding says its queries leave by lo.
TEST_F(RouteCheckTest, ServerThatIsTheLinesOwnAddressHasOneFinding)
{
    CheckResult result = check("203.0.113.2");
    EXPECT_EQ(summary(result.findings),
              (std::vector<std::string>{"act dns-is-own-address 1 DNS1"}));
    ASSERT_EQ(result.routes.size(), 1u);
    EXPECT_EQ(result.routes[0].line, 0);
}

TEST_F(RouteCheckTest, FixBuildsOnWhatTheHostHas)
{
    const std::string rule = "ip rule add from 203.0.113.2 lookup ";
    const struct {
        const char* name;
        const char* setUp;
        // Undoes what setUp put into the main table. It is "true", a command that does nothing,
        // where setUp touched only table 102, as removeLineTable() flushes that.
        const char* undo;
        const char* server;
        std::string fix;
    } cases[] = {
        {"nothing to build on", "true", "true", "192.0.2.53",
         "ip route add default via <eth3's next hop> dev eth3 table 102 && " + rule + "102"},
        {"a table out of eth3 without its rule",
         "ip route add default via 203.0.113.1 dev eth3 table 102", "true", "192.0.2.53",
         rule + "102"},
        {"that table at the end of a dump of many parts",
         "for i in $(seq 0 2999); do echo \"route add 10.$((i / 250)).$((i % 250)).0/24 via "
         "198.51.100.1 dev eth2 table 102\"; done | ip -batch - && ip route add 192.0.2.0/24 "
         "via 203.0.113.1 dev eth3 table 102",
         "true", "192.0.2.53", rule + "102"},
        {"a next hop on eth3 known from another route",
         "ip route add 10.9.0.0/16 via 203.0.113.1 dev eth3", "ip route del 10.9.0.0/16",
         "192.0.2.53",
         "ip route add default via 203.0.113.1 dev eth3 table 102 && " + rule + "102"},
        {"a server on eth3's own subnet sent elsewhere",
         "ip route add 203.0.113.53/32 via 198.51.100.1 dev eth2", "ip route del 203.0.113.53/32",
         "203.0.113.53", "ip route add 203.0.113.53 dev eth3 table 102 && " + rule + "102"},
        {"table 102 taken by another route",
         "ip route add 10.8.0.0/16 via 198.51.100.1 dev eth2 table 102", "true", "192.0.2.53",
         "ip route add default via <eth3's next hop> dev eth3 table 106 && " + rule + "106"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.setUp);
        CheckResult result = check(c.server);
        // Cleaned up before the expectations, so that a failed ASSERT cannot leave a route behind
        // for later tests.
        run(c.undo);
        removeLineTable();
        auto f = std::find_if(result.findings.begin(), result.findings.end(),
                              [](const Finding& x) { return x.code == "route-egress"; });
        ASSERT_NE(f, result.findings.end());
        EXPECT_EQ(f->line, 1);
        // The 5 is the length of "fix: ". The rest of the text is compared to its end, so the
        // commands must come last in the finding, with nothing after them.
        EXPECT_EQ(f->text.substr(f->text.find("fix: ") + 5), c.fix);
    }
}

TEST_F(RouteCheckTest, LeaseAddressOfAnotherInterfaceIsStale)
{
    CheckOptions o = m_files.options(
        "[WAN_INTERFACE_1]\nWan = eth2\nEnable = 1\nIP = 198.51.100.2\nDNS1 = 198.51.100.53\n"
        "[WAN_INTERFACE_2]\nWan = eth3\nEnable = 1\nAutoIP = 1\n",
        {{3, {Lease::Text, "198.51.100.2\n203.0.113.53\n"}}});
    CheckResult result = runCheck(o);
    auto f = std::find_if(result.findings.begin(), result.findings.end(),
                          [](const Finding& x) { return x.code == "stale-lease"; });
    ASSERT_NE(f, result.findings.end()) << ::testing::PrintToString(summary(result.findings));
    EXPECT_EQ(f->line, 1);
    EXPECT_NE(f->text.find("gives 198.51.100.2, not an address of eth3 but an address of eth2"),
              std::string::npos)
        << f->text;
}

TEST_F(RouteCheckTest, NoRouteIsAFinding)
{
    run("ip route del default && ip route del default table 101");
    CheckResult result = check("192.0.2.53");
    run("ip route add default via 198.51.100.1 dev eth2 && "
        "ip route add default via 198.51.100.1 dev eth2 table 101");
    EXPECT_EQ(summary(result.findings),
              (std::vector<std::string>{"act no-route 0 DNS1", "act no-route 1 DNS1"}));
}

// A line whose queries leave by its own interface only because the main table's default
// route happens to go there: the failover that moves that route takes them along. A route
// of the main table to the server itself, or a rule of the line's own, is no finding.
TEST_F(RouteCheckTest, ProbesFollowingTheMainDefaultRouteAreAFinding)
{
    const struct {
        const char* name;
        const char* setUp;
        const char* undo;
        std::vector<std::string> findings;
    } cases[] = {
        {"the main default route moved to eth3",
         "ip route replace default via 203.0.113.1 dev eth3",
         "ip route replace default via 198.51.100.1 dev eth2",
         {"act route-main 1 DNS1"}},
        {"a route of the main table to the server",
         "ip route add 192.0.2.0/24 via 203.0.113.1 dev eth3",
         "ip route del 192.0.2.0/24",
         {}},
        {"a rule of the line's own",
         "ip route add default via 203.0.113.1 dev eth3 table 102 && "
         "ip rule add from 203.0.113.2 lookup 102",
         "true",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.setUp);
        CheckResult result = check("192.0.2.53");
        run(c.undo);
        removeLineTable();
        EXPECT_EQ(summary(result.findings), c.findings);
        auto f = std::find_if(result.findings.begin(), result.findings.end(),
                              [](const Finding& x) { return x.code == "route-main"; });
        if (f != result.findings.end()) {
            EXPECT_NE(f->text.find("fix: ip route add default via 203.0.113.1 dev eth3 table 102 "
                                   "&& ip rule add from 203.0.113.2 lookup 102"),
                      std::string::npos)
                << f->text;
        }
    }
}

// ---- the live probe, against responders on loopback addresses of this namespace

struct ProbeCase {
    const char* mode; // the responder's
    const char* server;
    ProbeOutcome outcome;
    int rcode;
    bool tc;
    const char* finding; // "" for none
};

// Responders in the cases' modes, two a line (DNS1 and DNS2 of line i/2), and the gateway.
class CProbeLines {
public:
    CProbeLines(const ProbeCase* cases, size_t count) : m_responders(count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (!sys::startResponder(m_responders[i], cases[i].mode, {cases[i].server}))
                ADD_FAILURE() << "responder " << cases[i].mode << " did not start";
            if (i % 2 == 0)
                m_gateway += "[WAN_INTERFACE_" + std::to_string(i / 2 + 1) +
                             "]\nWan = lo\nEnable = 1\nIP = 127.0.0." + std::to_string(i / 2 + 2) +
                             "\n";
            m_gateway += std::string(i % 2 == 0 ? "DNS1" : "DNS2") + " = " + cases[i].server + "\n";
        }
    }
    const std::string& gateway() const { return m_gateway; }

private:
    std::vector<sys::CProcess> m_responders;
    std::string m_gateway;
};

// Each case's outcome and findings; the line findings are added by the caller.
void expectProbes(const CheckResult& result, const ProbeCase* cases, size_t count,
                  std::vector<std::string> want)
{
    ASSERT_EQ(result.probe.answers.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const ProbeCase& c = cases[i];
        const ProbeAnswer& a = result.probe.answers[i];
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(a.server, hostIp(c.server));
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_GE(a.asked, 1);
        if (c.outcome == ProbeOutcome::Answer) {
            EXPECT_EQ(a.rcode, c.rcode);
            EXPECT_EQ(a.tc, c.tc);
            EXPECT_EQ(a.answered, 1) << "a server that answered is asked no more";
            EXPECT_LE(a.rttMin, a.rttMedian);
            EXPECT_LE(a.rttMedian, a.rttMax);
        } else {
            EXPECT_EQ(a.answered, 0);
            // The silent and refused are asked for the whole window, at the service's pace.
            EXPECT_EQ(a.asked, 2 * BURSTS_PER_WINDOW) << "two servers: 2 queries a burst";
        }
        if (std::string(c.mode) == "other-port") {
            EXPECT_EQ(a.fromAddress, hostIp(c.server));
            EXPECT_NE(a.fromPort, DNS_PORT);
        }
        if (*c.finding)
            want.push_back(std::string(c.finding) + " " + std::to_string(i / 2) + " " +
                           (i % 2 == 0 ? "DNS1" : "DNS2"));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(summary(result.findings, true), want);
}

// A slow server (3 s) and one that loses every other query are no findings; an error code
// and what the service refuses are. A line is good as soon as one server's reply is
// accepted, also a SERVFAIL's.
TEST_F(CheckTest, ProbeJudgesEachServerAsTheServiceDoes)
{
    SKIP_UNDER_EMULATION("the DNS responder is a target program, which it cannot start without binfmt");
    const ProbeCase cases[] = {
        {"answer", "127.0.0.53", ProbeOutcome::Answer, 0, false, ""},
        {"refused", "127.0.0.54", ProbeOutcome::Answer, 5, false, "act probe-error-answer"},
        {"servfail", "127.0.0.55", ProbeOutcome::Answer, 2, false, "act probe-error-answer"},
        {"silent", "127.0.0.56", ProbeOutcome::Silent, -1, false, "act probe-silent"},
        {"other-port", "127.0.0.57", ProbeOutcome::Elsewhere, 0, false, "act probe-elsewhere"},
        {"wrong-id", "127.0.0.58", ProbeOutcome::Unaccepted, 0, false, "act probe-unaccepted"},
        {"delayed", "127.0.0.59", ProbeOutcome::Answer, 0, false, ""},
        {"lossy", "127.0.0.60", ProbeOutcome::Answer, 0, false, ""},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    CProbeLines lines(cases, count);
    CheckOptions o = m_files.options(lines.gateway());
    o.probe = true;
    CheckResult result = runCheck(o);
    expectProbes(result, cases, count,
                 {"info probe-line-good 0 ", "info probe-line-good 1 ",
                  "act probe-line-trouble 2 ", "info probe-line-good 3 "});
    const ProbeAnswer& lossy = result.probe.answers[7];
    EXPECT_EQ(lossy.asked, 2) << "the first query lost, the second answered";
    ASSERT_EQ(result.probe.lines.size(), 4u);
    EXPECT_FALSE(result.probe.lines[2].good);
    EXPECT_FALSE(result.probe.serviceRuns);
}

// A stranger's datagrams at the probe's ports: reported with their sender, never blamed on
// the silent server; "name the address it answers from" only for one that echoes the query.
TEST_F(CheckTest, ProbeTellsAStrangerFromTheServer)
{
    SKIP_UNDER_EMULATION("the DNS responder is a target program, which it cannot start without binfmt");
    ProbeCase cases[] = {
        {"truncated", "127.0.0.53", ProbeOutcome::Answer, 0, true, "info probe-truncated"},
        {"answer", "127.0.0.54", ProbeOutcome::Answer, 0, false, ""},
        {"silent", "127.0.0.55", ProbeOutcome::Silent, -1, false, "act probe-silent"},
        {"silent", "127.0.0.56", ProbeOutcome::Silent, -1, false, "act probe-silent"},
        {"silent", "127.0.0.57", ProbeOutcome::Silent, -1, false, "act probe-silent"},
        {"silent", "127.0.0.58", ProbeOutcome::Silent, -1, false, "act probe-silent"},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    CProbeLines lines(cases, count);
    // To line 1 (127.0.0.3): a header with the line's id and no question; to line 2
    // (127.0.0.4): a whole reply to the line's query, from 127.0.0.9:4444.
    unsigned char header[DNS_HEADER_SIZE] = {0xFA, 0x31, 0x81, 0x80};
    unsigned char reply[DNS_BUFFER_SIZE];
    size_t replyLength = buildDnsQuery(reply, g_probeHostName, g_queryId[2]);
    reply[2] |= 0x80;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(4444);
    from.sin_addr.s_addr = htonl(hostIp("127.0.0.9"));
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    std::atomic<bool> done{false};
    std::thread stranger([&] {
        while (!done) {
            for (uint16_t port = PORT_LOWEST; port <= PORT_HIGHEST; ++port) {
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(hostIp("127.0.0.3"));
                sendto(sock, header, sizeof header, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                to.sin_addr.s_addr = htonl(hostIp("127.0.0.4"));
                sendto(sock, reply, replyLength, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            usleep(50000);
        }
    });
    CheckOptions o = m_files.options(lines.gateway());
    o.probe = true;
    CheckResult result = runCheck(o);
    done = true;
    stranger.join();
    close(sock);
    // What the stranger's datagrams reached depends on when they came; each is read right.
    const ProbeAnswer& junk = result.probe.answers[2];
    ASSERT_GT(junk.strayCount, 0) << "the stranger's header never reached the probe";
    EXPECT_EQ(junk.strays[0].fromAddress, hostIp("127.0.0.9"));
    EXPECT_EQ(junk.strays[0].fromPort, 4444);
    EXPECT_TRUE(junk.strays[0].lineId);
    for (size_t i : {4, 5})
        if (result.probe.answers[i].outcome == ProbeOutcome::Elsewhere)
            cases[i] = {cases[i].mode, cases[i].server, ProbeOutcome::Elsewhere, 0, false,
                        "act probe-elsewhere"};
    ASSERT_TRUE(result.probe.answers[4].outcome == ProbeOutcome::Elsewhere ||
                result.probe.answers[5].outcome == ProbeOutcome::Elsewhere);
    std::vector<std::string> want = {"info probe-line-good 0 ", "act probe-line-trouble 1 ",
                                     "act probe-line-trouble 2 ", "info disabled 3 Enable"};
    for (size_t i = 2; i < count; ++i)
        if (result.probe.answers[i].strayCount > 0)
            want.push_back("info probe-stray " + std::to_string(i / 2) + (i % 2 ? " DNS2" : " DNS1"));
    expectProbes(result, cases, count, want);
    for (const Finding& f : result.findings) {
        if (f.line == 1) {
            EXPECT_EQ(f.text.find("name the address"), std::string::npos) << f.text;
        }
        if (f.code == "probe-elsewhere") {
            EXPECT_NE(f.text.find("came from 127.0.0.9:4444"), std::string::npos) << f.text;
            EXPECT_NE(f.text.find("name the address it answers from"), std::string::npos);
        }
    }
}

TEST_F(CheckTest, ProbeNamesTheCodes)
{
    // The last pair covers a code that rcodeName() has no name for: the number is then shown, so
    // an unusual answer can still be told apart.
    const std::pair<int, const char*> names[] = {
        {0, "NOERROR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {5, "REFUSED"}, {9, "RCODE 9"}};
    for (const auto& [code, name] : names)
        EXPECT_EQ(rcodeName(code), name);
}

} // namespace
