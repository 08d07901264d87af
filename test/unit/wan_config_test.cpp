// The WAN line loader: gateway file and lease files at their fixed paths (so
// inside the sandbox), the four records it fills, its trace lines on stdout
// and its log records; then the three text conversions, which need no files.
#include "config/wan_config.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const GATEWAY = "/etc/kalvet/gateway.conf";

std::string leasePath(int number)
{
    return "/var/tmp/eth" + std::to_string(number) + ".conf";
}

// The body is appended as it stands, so it has to end with a line break when another section is
// joined after it; otherwise the next header would land on the last key's line. Line i of the
// table reads section i + 1.
std::string section(int number, const std::string& body)
{
    return "[WAN_INTERFACE_" + std::to_string(number) + "]\n" + body;
}

// Builds the address in host order, the order the records hold: ip4(192, 0, 2, 10) is 0xC000020A.
// Each part is cast before its shift, because 192 << 24 does not fit in a signed int.
uint32_t ip4(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// What one line produced: from its "line N config..." up to the next line's.
std::string outSegment(const std::string& out, int line)
{
    std::string start = "line " + std::to_string(line) + " config...\n";
    std::string next = "line " + std::to_string(line + 1) + " config...\n";
    size_t from = out.find(start);
    // An absent line gives an empty text, so a caller can take a non-empty segment as proof that
    // the line was walked.
    if (from == std::string::npos)
        return "";
    // The last line has no successor, and its segment then runs to the end of the output.
    size_t to = out.find(next, from);
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The log counterpart of outSegment, matching whole records rather than searching in text. The
// opening record is part of the result and the next line's is not. If the line was never logged
// the result is empty, which is why callers check the size before they index into it.
std::vector<std::string> recordSegment(const std::vector<std::string>& records, int line)
{
    std::string start = "3 line " + std::to_string(line) + " config...";
    std::string next = "3 line " + std::to_string(line + 1) + " config...";
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& record : records) {
        if (record == start)
            inside = true;
        else if (record == next)
            inside = false;
        if (inside)
            out.push_back(record);
    }
    return out;
}

// The fields of a LineConfig the tests compare. The name is a std::string so that it is compared
// by content and not by pointer.
struct Expected {
    int enable;
    int isPpp;
    std::string ifName;
    uint32_t ip, dns1, dns2;
};

// The checks are EXPECT and not ASSERT, so one call reports all fields that differ. Building a
// string from ifName relies on the loader having ended the name with a NUL. Callers working
// through a table set a SCOPED_TRACE to tell which row failed.
void expectLine(const LineConfig& line, const Expected& want)
{
    EXPECT_EQ(line.enable, want.enable);
    EXPECT_EQ(line.isPpp, want.isPpp);
    EXPECT_EQ(std::string(line.ifName), want.ifName);
    EXPECT_EQ(line.ip, want.ip);
    EXPECT_EQ(line.dns1, want.dns1);
    EXPECT_EQ(line.dns2, want.dns2);
}

// What is left of a zero-filled record when the loader finds no keys for its line.
const Expected UNSET = {0, 0, "", 0, 0, 0};

// Everything one load leaves behind. The result starts at -1, which is neither of the values the
// tests expect from the loader (0 for a file that was read, 1 for one that was not), so a result
// that was never set cannot pass.
struct LoadResult {
    int result = -1;
    std::string out;
    std::vector<std::string> records;
    LineConfig lines[LINE_COUNT] = {};
};

class WanConfigTest : public ::testing::Test {
protected:
    // The sandbox check has to come first: removeFiles deletes absolute paths under /etc and
    // /var/tmp, which would be the machine's own files outside the sandbox.
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        removeFiles();
    }

    // One sandbox serves the whole binary: every test, and every row of a
    // table, starts from no files.
    static void removeFiles()
    {
        // unlink takes away files, links and FIFOs but fails on a directory, and rmdir does the
        // reverse, so the pair clears whatever a test put there. Failures are ignored because
        // usually nothing exists.
        unlink(GATEWAY);
        rmdir(GATEWAY);
        // Covers the lease numbers 2 to 5 that the four lines read, and the decoys around them, 1
        // and 6. A test that writes a lease number outside 0 to 7 has to remove it itself.
        for (int n = 0; n <= 7; ++n) {
            unlink(leasePath(n).c_str());
            rmdir(leasePath(n).c_str());
        }
    }

    // Loads the records as main does: a zero-filled table unless told otherwise.
    LoadResult load(int debug = 0, const LineConfig* start = nullptr)
    {
        // The table is zeroed here, and a caller's start records replace it byte for byte, so that
        // a later memcmp against them is exact.
        LoadResult run;
        if (start)
            memcpy(run.lines, start, sizeof run.lines);
        // This has to be EXPECT_TRUE, as the ASSERT macros return without a value and cannot be
        // used in a function that returns a LoadResult. Tests call load many times and compare
        // complete record lists, so the log read below must hold the records of this one load.
        EXPECT_TRUE(startTestLog(debug));
        CStdoutCapture capture;
        // The capture surrounds nothing but the loader call, and it is stopped before the log is
        // read back, so run.out holds the loader's own output.
        capture.start();
        run.result = readWanConfig(run.lines, LINE_COUNT);
        run.out = capture.stop();
        run.records = recordTexts(readLogRecords());
        return run;
    }
};

// The section of a line that would find both its lease file and its own keys.
const std::string DHCP_LINE = "Wan = eth1\nEnable = 1\nAutoIP = 1\n"
                              "IP = 192.0.2.10\nDNS1 = 192.0.2.1\nDNS2 = 192.0.2.2\n";
// Addresses from another network than the 192.0.2.x keys of DHCP_LINE, so the value in a record
// shows which of the two sources it came from.
const std::string LEASE = "10.9.9.9\n10.9.9.1\n10.9.9.2\n";

} // namespace

TEST_F(WanConfigTest, StaticLineTraceAndRecords)
{
    // The section mixes in things that must not matter: a comment line before it, an unknown key
    // after it, and a word behind the second DNS address. That word stays in the trace, while the
    // conversion stops at the white space and yields 10.1.2.3.
    writeFile(GATEWAY, "; gateway\n" + section(1, "Wan = eth1\nEnable = 1\nAutoIP = 0\n"
                                                  "IP = 192.0.2.10\nDNS1 = 192.0.2.1\n"
                                                  "DNS2 = 10.1.2.3 office\nOther = x\n"));
    LoadResult run = load();
    EXPECT_EQ(run.result, 0);
    expectLine(run.lines[0],
               {1, 0, "eth1", ip4(192, 0, 2, 10), ip4(192, 0, 2, 1), ip4(10, 1, 2, 3)});
    for (int i = 1; i < LINE_COUNT; ++i) {
        SCOPED_TRACE(i);
        expectLine(run.lines[i], UNSET);
    }

    // A line without a section still prints its three address lines, empty.
    std::string unset;
    std::vector<std::string> unsetRecords;
    for (int i = 1; i < LINE_COUNT; ++i) {
        std::string n = std::to_string(i);
        unset += "line " + n + " config...\nin file, ip = \nin file, dns1 = \nin file, dns2 = \n";
        // Five records stand against four printed lines, because the AutoIP value goes to the log
        // and not to stdout. With no section the value is empty, and the line takes the "in file"
        // path.
        unsetRecords.insert(unsetRecords.end(),
                            {"3 line " + n + " config...", "3 AutoIP = ", "3 in file, ip = ",
                             "3 in file, dns1 = ", "3 in file, dns2 = "});
    }
    EXPECT_EQ(run.out, "line 0 config...\n"
                       "in file, ip = 192.0.2.10\n"
                       "in file, dns1 = 192.0.2.1\n"
                       "in file, dns2 = 10.1.2.3 office\n" +
                           unset);
    std::vector<std::string> records = {"3 line 0 config...", "3 AutoIP = 0",
                                        "3 in file, ip = 192.0.2.10", "3 in file, dns1 = 192.0.2.1",
                                        "3 in file, dns2 = 10.1.2.3 office"};
    records.insert(records.end(), unsetRecords.begin(), unsetRecords.end());
    // Comparing the whole list, not just searching it, also fixes the order of the records and
    // shows that nothing else was logged.
    EXPECT_EQ(run.records, records);
}

TEST_F(WanConfigTest, PppLines)
{
    // A PPP line reads only "Wan" and "Enable"; the rest of its section and its
    // lease file are never looked at.
    struct Row {
        const char* wan;
        const char* enable;
        Expected want;
    };
    // The test for PPP looks at the first three characters, in lower case: "ppp" alone is enough,
    // while "pp", "PPP0" and "eppp0" are ordinary lines that go on to their lease. The Enable
    // value plays no part in it, as the row with "0" is still PPP. 65537 is stored as 1, being
    // 65536 + 1 cut to 16 bits.
    const Row rows[] = {
        {"ppp0", "1", {1, 1, "ppp0", 0, 0, 0}},
        {"ppp", "1", {1, 1, "ppp", 0, 0, 0}},
        {"ppp0", "0", {0, 1, "ppp0", 0, 0, 0}},
        {"ppp1", "65537", {1, 1, "ppp1", 0, 0, 0}},
        {"pppoe-wan", "2", {2, 1, "pppoe-wan", 0, 0, 0}},
        {"pp", "1", {1, 0, "pp", ip4(10, 9, 9, 9), ip4(10, 9, 9, 1), ip4(10, 9, 9, 2)}},
        {"PPP0", "1", {1, 0, "PPP0", ip4(10, 9, 9, 9), ip4(10, 9, 9, 1), ip4(10, 9, 9, 2)}},
        {"eppp0", "1", {1, 0, "eppp0", ip4(10, 9, 9, 9), ip4(10, 9, 9, 1), ip4(10, 9, 9, 2)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wan);
        removeFiles();
        writeFile(GATEWAY, section(1, std::string("Wan = ") + row.wan + "\nEnable = " + row.enable +
                                          "\nAutoIP = 1\nIP = 192.0.2.10\n"
                                          "DNS1 = 192.0.2.1\nDNS2 = 192.0.2.2\n"));
        // The lease and the section's address keys are both present and valid, so a PPP line that
        // read either one would end up with a non-zero address.
        writeFile(leasePath(2), LEASE);
        LoadResult run = load();
        EXPECT_EQ(run.result, 0);
        expectLine(run.lines[0], row.want);
        if (row.want.isPpp) {
            EXPECT_EQ(outSegment(run.out, 0), "line 0 config...\nline 0 is ppp\n");
            EXPECT_EQ(recordSegment(run.records, 0),
                      (std::vector<std::string>{"3 line 0 config...", "3 line 0 is ppp"}));
        } else {
            EXPECT_EQ(outSegment(run.out, 0).find("is ppp"), std::string::npos);
            std::vector<std::string> records = recordSegment(run.records, 0);
            // An ASSERT, because the next line indexes the second record and must not run on a
            // shorter list.
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records[1], "3 AutoIP = 1");
        }
    }
}

TEST_F(WanConfigTest, EnableValues)
{
    // "Enable" is atoi cut to 16 bits; only exactly 1 lets "AutoIP" use the lease.
    struct Row {
        const char* enable; // nullptr: no such key
        int value;
        bool lease;
    };
    const Row rows[] = {
        {"1", 1, true},       {"2", 2, false},     {"0", 0, false},        {"65536", 0, false},
        {"65537", 1, true},   {nullptr, 0, false}, {"junk", 0, false},     {"", 0, false},
        {"12abc", 12, false}, {"-1", -1, false},   {"70000", 4464, false}, {"+1", 1, true},
        {"1.5", 1, true},     {"0x1", 0, false},   {"131073", 1, true},
        // Past the int range, saturated then cut: INT_MAX's low 16 bits are all ones
        // (enabled, not 1: the lease is not used), INT_MIN's are zero (disabled).
        {"4294967297", -1, false}, {"2147483648", -1, false}, {"-4294967295", 0, false},
        {"99999999999999999999", -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.enable ? row.enable : "(missing)");
        removeFiles();
        std::string enable = row.enable ? std::string("Enable = ") + row.enable + "\n" : "";
        writeFile(GATEWAY, section(1, "Wan = eth1\n" + enable +
                                          "AutoIP = 1\nIP = 192.0.2.10\n"
                                          "DNS1 = 192.0.2.1\nDNS2 = 192.0.2.2\n"));
        writeFile(leasePath(2), LEASE);
        LoadResult run = load();
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.lines[0].enable, row.value);
        EXPECT_EQ(run.lines[0].ip, row.lease ? ip4(10, 9, 9, 9) : ip4(192, 0, 2, 10));
        std::string out = outSegment(run.out, 0);
        EXPECT_EQ(out.find("in dhcp file") != std::string::npos, row.lease) << out;
        EXPECT_EQ(out.find("in file, ip = 192.0.2.10\n") != std::string::npos, !row.lease) << out;
    }
}

TEST_F(WanConfigTest, AutoIpValues)
{
    // Only the exact value "1" asks for the lease file (values arrive trimmed).
    struct Row {
        const char* line; // the AutoIP line of the section, "" for none
        const char* logged;
        bool lease;
    };
    // The value is compared as text and not as a number, so "01" is not "1". A semicolon inside a
    // value starts no comment, which makes "1 ; dhcp" a different value. Key names are
    // case-sensitive, so "autoip" reads like a missing key and logs an empty value.
    const Row rows[] = {
        {"AutoIP = 1\n", "1", true},        {"AutoIP =  1 \t\n", "1", true},
        {"AutoIP = 0\n", "0", false},       {"", "", false},
        {"AutoIP = 01\n", "01", false},     {"AutoIP = 11\n", "11", false},
        {"AutoIP = true\n", "true", false}, {"AutoIP = 1 ; dhcp\n", "1 ; dhcp", false},
        {"autoip = 1\n", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        removeFiles();
        writeFile(GATEWAY, section(1, std::string("Wan = eth1\nEnable = 1\n") + row.line +
                                          "IP = 192.0.2.10\n"));
        writeFile(leasePath(2), LEASE);
        LoadResult run = load();
        EXPECT_EQ(run.lines[0].ip, row.lease ? ip4(10, 9, 9, 9) : ip4(192, 0, 2, 10));
        std::vector<std::string> records = recordSegment(run.records, 0);
        ASSERT_GE(records.size(), 2u);
        // The logged text is the value after trimming: the row with blanks and a tab around its 1
        // logs a bare "1".
        EXPECT_EQ(records[1], std::string("3 AutoIP = ") + row.logged);
        // Logged only, never printed.
        EXPECT_EQ(run.out.find("AutoIP"), std::string::npos);
    }
}

TEST_F(WanConfigTest, LeaseFileContents)
{
    // The section has keys of its own: once the lease file opens they are not read.
    struct Row {
        const char* what;
        std::string lease;
        uint32_t ip, dns1, dns2;
        std::string out;                  // after "line 0 config...\n"
        std::vector<std::string> records; // after "line 0 config..." and "AutoIP = 1"
    };
    // What the conversion gives for text that is no address. It differs from 0, which here means
    // that no text was read for that field.
    const uint32_t NONE = 0xFFFFFFFF;
    // A line read from the file keeps its own break and the trace format adds another, hence the
    // double "\n" in most of the expected texts. A line that is missing, or empty up to its first
    // NUL, prints nothing and leaves its field alone. A line with any other text is traced and
    // converted, even if the outcome is NONE. The rows with NUL bytes go through bytes(), as a
    // plain literal would end at its first NUL when turned into a string.
    const Row rows[] = {
        {"three lines, each value followed by its own break and the format's",
         "10.0.0.5\n10.0.0.1\n10.0.0.2\n",
         ip4(10, 0, 0, 5),
         ip4(10, 0, 0, 1),
         ip4(10, 0, 0, 2),
         "in dhcp file, ip = 10.0.0.5\n\n"
         "in dhcp file, dns1 = 10.0.0.1\n\n"
         "in dhcp file, dns2 = 10.0.0.2\n\n",
         {"3 in dhcp file, ip = 10.0.0.5\n\n", "3 in dhcp file, dns1 = 10.0.0.1\n\n",
          "3 in dhcp file, dns2 = 10.0.0.2\n\n"}},
        {"anything after the third line is ignored",
         "10.0.0.5\n10.0.0.1\n10.0.0.2\n10.0.0.3\n",
         ip4(10, 0, 0, 5),
         ip4(10, 0, 0, 1),
         ip4(10, 0, 0, 2),
         "in dhcp file, ip = 10.0.0.5\n\n"
         "in dhcp file, dns1 = 10.0.0.1\n\n"
         "in dhcp file, dns2 = 10.0.0.2\n\n",
         {"3 in dhcp file, ip = 10.0.0.5\n\n", "3 in dhcp file, dns1 = 10.0.0.1\n\n",
          "3 in dhcp file, dns2 = 10.0.0.2\n\n"}},
        {"the address only: nothing for the DNS servers",
         "10.0.0.5\n",
         ip4(10, 0, 0, 5),
         0,
         0,
         "in dhcp file, ip = 10.0.0.5\n\n",
         {"3 in dhcp file, ip = 10.0.0.5\n\n"}},
        {"an empty lease file: no address, and the section's keys stay unread",
         "",
         0,
         0,
         0,
         "",
         {}},
        {"a second line of only a break is text: traced, and no address",
         "10.0.0.5\n\n10.0.0.2\n",
         ip4(10, 0, 0, 5),
         NONE,
         ip4(10, 0, 0, 2),
         "in dhcp file, ip = 10.0.0.5\n\n"
         "in dhcp file, dns1 = \n\n"
         "in dhcp file, dns2 = 10.0.0.2\n\n",
         {"3 in dhcp file, ip = 10.0.0.5\n\n", "3 in dhcp file, dns1 = \n\n",
          "3 in dhcp file, dns2 = 10.0.0.2\n\n"}},
        {"junk lines are no addresses",
         bytes("abc\n\x01\x02\nnot an address\n"),
         NONE,
         NONE,
         NONE,
         "in dhcp file, ip = abc\n\n"
         "in dhcp file, dns1 = \x01\x02\n\n"
         "in dhcp file, dns2 = not an address\n\n",
         {"3 in dhcp file, ip = abc\n\n", "3 in dhcp file, dns1 = \x01\x02\n\n",
          "3 in dhcp file, dns2 = not an address\n\n"}},
        {"no line break at all: one value, traced with the format's break only",
         "10.0.0.5",
         ip4(10, 0, 0, 5),
         0,
         0,
         "in dhcp file, ip = 10.0.0.5\n",
         {"3 in dhcp file, ip = 10.0.0.5\n"}},
        {"CRLF: the CR is trailing white space to the conversion",
         "10.0.0.5\r\n10.0.0.1\r\n",
         ip4(10, 0, 0, 5),
         ip4(10, 0, 0, 1),
         0,
         "in dhcp file, ip = 10.0.0.5\r\n\n"
         "in dhcp file, dns1 = 10.0.0.1\r\n\n",
         {"3 in dhcp file, ip = 10.0.0.5\r\n\n", "3 in dhcp file, dns1 = 10.0.0.1\r\n\n"}},
        {"text after the address",
         "10.0.0.5 lease\n",
         ip4(10, 0, 0, 5),
         0,
         0,
         "in dhcp file, ip = 10.0.0.5 lease\n\n",
         {"3 in dhcp file, ip = 10.0.0.5 lease\n\n"}},
        {"a line read up to its NUL",
         bytes("10.0.0.5\0junk\n10.0.0.1\n"),
         ip4(10, 0, 0, 5),
         ip4(10, 0, 0, 1),
         0,
         "in dhcp file, ip = 10.0.0.5\n"
         "in dhcp file, dns1 = 10.0.0.1\n\n",
         {"3 in dhcp file, ip = 10.0.0.5\n", "3 in dhcp file, dns1 = 10.0.0.1\n\n"}},
        {"a line starting with NUL is empty text: skipped, but it used up its line",
         bytes("\0\n10.0.0.1\n"),
         0,
         ip4(10, 0, 0, 1),
         0,
         "in dhcp file, dns1 = 10.0.0.1\n\n",
         {"3 in dhcp file, dns1 = 10.0.0.1\n\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeFiles();
        writeFile(GATEWAY, section(1, DHCP_LINE));
        writeFile(leasePath(2), row.lease);
        // The debug bit is set so that a wrong fall-back to the section would add a "dhcp info
        // fail" record and break the comparison of the records below.
        LoadResult run = load(1);
        EXPECT_EQ(run.result, 0);
        // The addresses come from the lease row alone. DHCP_LINE supplies the name and Enable, and
        // its 192.0.2.x values must not appear even where the lease gave nothing.
        expectLine(run.lines[0], {1, 0, "eth1", row.ip, row.dns1, row.dns2});
        EXPECT_EQ(outSegment(run.out, 0), "line 0 config...\n" + row.out);
        std::vector<std::string> records = {"3 line 0 config...", "3 AutoIP = 1"};
        records.insert(records.end(), row.records.begin(), row.records.end());
        EXPECT_EQ(recordSegment(run.records, 0), records);
    }
}

TEST_F(WanConfigTest, MissingLeaseFallsBackToSectionKeys)
{
    // The debug report comes only with bit 0 of the mask, and between
    // "AutoIP = 1" and the address lines.
    struct Row {
        int line;
        int debug;
        bool report;
    };
    const Row rows[] = {{0, 0, false}, {0, 1, true}, {1, 1, true},
                        {1, 2, false}, {1, 3, true}, {3, 1, true}};
    for (const Row& row : rows) {
        std::string n = std::to_string(row.line);
        SCOPED_TRACE("line " + n + " debug " + std::to_string(row.debug));
        removeFiles();
        writeFile(GATEWAY, section(row.line + 1, DHCP_LINE));
        // Another line's lease file must not stand in for the missing one.
        writeFile(leasePath(row.line + 3), LEASE);
        LoadResult run = load(row.debug);
        EXPECT_EQ(run.result, 0);
        expectLine(run.lines[row.line],
                   {1, 0, "eth1", ip4(192, 0, 2, 10), ip4(192, 0, 2, 1), ip4(192, 0, 2, 2)});
        EXPECT_EQ(outSegment(run.out, row.line), "line " + n +
                                                     " config...\n"
                                                     "in file, ip = 192.0.2.10\n"
                                                     "in file, dns1 = 192.0.2.1\n"
                                                     "in file, dns2 = 192.0.2.2\n");
        std::vector<std::string> records = {"3 line " + n + " config...", "3 AutoIP = 1"};
        // The report goes to the log alone. The stdout text checked above is the same for all
        // masks.
        if (row.report)
            records.push_back("D read wan-" + n + " dhcp info fail");
        records.insert(records.end(), {"3 in file, ip = 192.0.2.10", "3 in file, dns1 = 192.0.2.1",
                                       "3 in file, dns2 = 192.0.2.2"});
        EXPECT_EQ(recordSegment(run.records, row.line), records);
    }
}

// A lease line longer than the reader takes (1023 characters and its break) would be
// read in pieces, its tail taken for the next field: the whole lease file is refused,
// and the line falls back to the section's keys as for an unusable lease. Lines after the
// third are never read.
TEST_F(WanConfigTest, LeaseLineTooLongRefusesTheLeaseFile)
{
    const std::string pad(1030, ' ');
    struct Row {
        const char* what;
        std::string lease;
        bool used;
    };
    const Row rows[] = {
        {"a long address line", "10.0.0.5" + pad + "10.0.0.6\n10.0.0.1\n10.0.0.2\n", false},
        {"a long DNS1 line", "10.0.0.5\n10.0.0.1" + pad + "\n10.0.0.2\n", false},
        {"a long last line without a break", "10.0.0.5\n10.0.0.1\n10.0.0.2" + pad, false},
        {"a long fourth line is never read", "10.0.0.5\n10.0.0.1\n10.0.0.2\n" + pad + "\n", true},
        {"1023 characters and the break fit",
         "10.0.0.5" + std::string(1023 - 8, ' ') + "\n10.0.0.1\n10.0.0.2\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeFiles();
        writeFile(GATEWAY, section(1, DHCP_LINE));
        writeFile(leasePath(2), row.lease);
        LoadResult run = load(1);
        EXPECT_EQ(run.result, 0);
        if (row.used) {
            expectLine(run.lines[0], {1, 0, "eth1", ip4(10, 0, 0, 5), ip4(10, 0, 0, 1),
                                      ip4(10, 0, 0, 2)});
            continue;
        }
        expectLine(run.lines[0],
                   {1, 0, "eth1", ip4(192, 0, 2, 10), ip4(192, 0, 2, 1), ip4(192, 0, 2, 2)});
        std::string out = outSegment(run.out, 0);
        EXPECT_EQ(out.find("in dhcp file"), std::string::npos) << out;
        std::vector<std::string> records = recordSegment(run.records, 0);
        EXPECT_EQ(std::count(records.begin(), records.end(), "D read wan-0 dhcp info fail"), 1);
    }
}

// What another local user can put at a lease path of the world-writable lease
// directory: none of it counts as a lease file, and start-up goes on with the
// section's own keys, as with no file at all.
TEST_F(WanConfigTest, PlantedLeaseFilesAreNotUsed)
{
    // Lies outside the paths removeFiles clears, so the loop has to delete it itself after each
    // row.
    const std::string target = "/var/tmp/secret";
    struct Row {
        const char* name;
        // Lambdas without captures convert to this plain pointer. Each follows the system calls'
        // convention of 0 for success, with errno telling the reason otherwise.
        int (*plant)(const std::string& path, const std::string& target);
    };
    const Row rows[] = {
        // Opened for reading the usual way, it would block start-up for good.
        {"FIFO",
         [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0666); }},
        // Followed, it would print and log another file's first lines.
        {"symbolic link", [](const std::string& path,
                             const std::string& to) { return symlink(to.c_str(), path.c_str()); }},
        {"another user's file",
         [](const std::string& path, const std::string&) {
             // The file is filled before it is given away. Handing a file to another owner takes
             // privilege, and without it chown fails and the ASSERT on plant ends the test.
             writeFile(path, LEASE);
             return chown(path.c_str(), 4242, 4242);
         }},
        {"directory",
         [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0777); }},
        // A second name of a root-owned file passes the owner test.
        {"hard link", [](const std::string& path,
                         const std::string& to) { return link(to.c_str(), path.c_str()); }},
        // Root's own file, but anyone may rewrite the line's addresses in it.
        {"world-writable file",
         [](const std::string& path, const std::string&) {
             writeFile(path, LEASE);
             // chmod sets the mode outright, whereas a mode passed when a file is created is
             // reduced by the umask and could lose the write bit this row depends on.
             return chmod(path.c_str(), 0666);
         }},
        {"group-writable file",
         [](const std::string& path, const std::string&) {
             writeFile(path, LEASE);
             // Mode 0620 gives the group write permission and others nothing, so this row differs
             // from the one before in which bit alone must rule the file out.
             return chmod(path.c_str(), 0620);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        removeFiles();
        writeFile(target, LEASE);
        writeFile(GATEWAY, section(1, DHCP_LINE));
        ASSERT_EQ(row.plant(leasePath(2), target), 0) << strerror(errno);
        // Declared before the load so that it spans it. A blocking open of a FIFO for reading
        // waits until someone opens it for writing, and nobody does here.
        CHangGuard guard("loading the gateway file beside a planted lease path");
        LoadResult run = load(1);
        EXPECT_EQ(run.result, 0);
        expectLine(run.lines[0],
                   {1, 0, "eth1", ip4(192, 0, 2, 10), ip4(192, 0, 2, 1), ip4(192, 0, 2, 2)});
        EXPECT_EQ(run.out.find("in dhcp file"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("10.9.9.9"), std::string::npos) << run.out; // nothing of it shown
        // The list is the same as for a missing lease file, debug report included, so a refused
        // file cannot be told from an absent one in the log.
        EXPECT_EQ(recordSegment(run.records, 0),
                  (std::vector<std::string>{
                      "3 line 0 config...", "3 AutoIP = 1", "D read wan-0 dhcp info fail",
                      "3 in file, ip = 192.0.2.10", "3 in file, dns1 = 192.0.2.1",
                      "3 in file, dns2 = 192.0.2.2"}));
        unlink(target.c_str());
    }
}

TEST_F(WanConfigTest, LineIndexPicksSectionAndLeaseNumbers)
{
    // Line i reads section i + 1 and lease file i + 2; the neighbours' numbers
    // (section 0 and 5, lease 1 and 6) are decoys.
    std::string gateway = section(0, "Wan = wrong0\nEnable = 1\n");
    for (int i = 0; i < LINE_COUNT; ++i) {
        std::string n = std::to_string(i + 2);
        gateway += section(i + 1, "Wan = eth" + std::to_string(i) + "\nEnable = 1\nAutoIP = 1\n");
        writeFile(leasePath(i + 2), "10.0." + n + ".1\n10.0." + n + ".53\n10.0." + n + ".54\n");
    }
    gateway += section(5, "Wan = wrong5\nEnable = 1\n");
    writeFile(GATEWAY, gateway);
    // The decoy leases hold 10.9.9.x, and the decoy sections above name their interfaces wrong0
    // and wrong5. Being off by one in either number would thus show in the first or the last
    // record.
    writeFile(leasePath(1), LEASE);
    writeFile(leasePath(6), LEASE);

    LoadResult run = load();
    EXPECT_EQ(run.result, 0);
    for (int i = 0; i < LINE_COUNT; ++i) {
        SCOPED_TRACE(i);
        expectLine(run.lines[i], {1, 0, "eth" + std::to_string(i), ip4(10, 0, i + 2, 1),
                                  ip4(10, 0, i + 2, 53), ip4(10, 0, i + 2, 54)});
    }
    EXPECT_EQ(outSegment(run.out, 2), "line 2 config...\n"
                                      "in dhcp file, ip = 10.0.4.1\n\n"
                                      "in dhcp file, dns1 = 10.0.4.53\n\n"
                                      "in dhcp file, dns2 = 10.0.4.54\n\n");
    // The lines are walked in order.
    size_t at = 0;
    for (int i = 0; i < LINE_COUNT; ++i) {
        size_t found = run.out.find("line " + std::to_string(i) + " config...\n");
        // Has to stop the test: npos is the largest size_t, so a line that was not found would
        // pass the order check that follows.
        ASSERT_NE(found, std::string::npos);
        EXPECT_GE(found, at);
        at = found;
    }
}

TEST_F(WanConfigTest, UnreadableGatewayFile)
{
    // Result 1, one error record with the errno text, nothing printed, and
    // the caller's records left exactly as they were.
    struct Row {
        const char* what;
        bool directory;
        const char* record;
    };
    // A directory can be opened for reading, but reading from it fails with EISDIR. The second row
    // thus covers a failure that comes after a successful open.
    const Row rows[] = {
        {"no gateway file", false, "2 R204 config No such file or directory"},
        {"a gateway path that opens but cannot be read", true, "2 R204 config Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeFiles();
        if (row.directory) {
            ASSERT_EQ(mkdir(GATEWAY, 0755), 0);
        }
        writeFile(leasePath(2), LEASE);
        LineConfig start[LINE_COUNT];
        // A pattern other than zero, so that even clearing the records would be noticed by the
        // memcmp at the end.
        memset(start, 0x5A, sizeof start);
        // Loaded with the debug bit set, so the single expected record also shows that no lease
        // report was made.
        LoadResult run = load(1, start);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.records, std::vector<std::string>{row.record});
        EXPECT_EQ(memcmp(run.lines, start, sizeof start), 0);
    }
}

TEST_F(WanConfigTest, OddGatewayFiles)
{
    // Files no one should write, read without harm into sane records.
    std::mt19937 random(7);
    std::string junk;
    for (int i = 0; i < 32 * 1024; ++i)
        junk += char(random() & 0xff);
    const std::string longWan(5000, 'w');
    const Expected LINE0 = {1, 0, "eth1", ip4(192, 0, 2, 10), 0, 0};
    const Expected LINE1 = {1, 0, "eth2", ip4(192, 0, 2, 20), 0, 0};

    struct Row {
        const char* what;
        std::string text;
        Expected want[LINE_COUNT];
    };
    const Row rows[] = {
        {"binary junk before a good section",
         junk + "\n" + section(2, "Wan = eth2\nEnable = 1\nIP = 192.0.2.20\n"),
         {UNSET, LINE1, UNSET, UNSET}},
        {"NUL bytes end each value",
         bytes("[WAN_INTERFACE_1]\nWan = eth1\0junk\nEnable = 1\0 0\nIP = 192.0.2.10\0x\n"),
         {LINE0, UNSET, UNSET, UNSET}},
        // Read in pieces, the tail of a line over 1023 characters would be a line of its
        // own ("x" here, or the next key): the line is refused whole.
        {"a line over 1023 characters is refused whole",
         section(1, "Wan = eth1\nEnable = 1\nIP = 192.0.2.10" + std::string(3000, ' ') +
                        "DNS1 = 192.0.2.1\n") +
             section(3, "Wan = " + longWan + "\nEnable = 1\nIP = 192.0.2.30\n"),
         {{1, 0, "eth1", 0, 0, 0}, UNSET, {1, 0, "", ip4(192, 0, 2, 30), 0, 0}, UNSET}},
        {"only the third section",
         section(3, "Wan = eth3\nEnable = 1\nIP = 192.0.2.30\n"),
         {UNSET, UNSET, {1, 0, "eth3", ip4(192, 0, 2, 30), 0, 0}, UNSET}},
        {"a repeated section adds to and replaces the first",
         section(1, "Wan = eth1\nIP = 192.0.2.99\n") + section(2, "Wan = eth2\n") +
             section(1, "Enable = 1\nIP = 192.0.2.10\n"),
         {LINE0, {0, 0, "eth2", 0, 0, 0}, UNSET, UNSET}},
        {"names are case-sensitive: nothing is read",
         "[wan_interface_1]\nWan = eth1\nEnable = 1\n[WAN_INTERFACE_2]\nwan = eth2\nenable = 1\n",
         {UNSET, UNSET, UNSET, UNSET}},
        {"an empty gateway file", "", {UNSET, UNSET, UNSET, UNSET}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeFiles();
        writeFile(GATEWAY, row.text);
        LoadResult run = load();
        EXPECT_EQ(run.result, 0);
        for (int i = 0; i < LINE_COUNT; ++i) {
            SCOPED_TRACE(i);
            expectLine(run.lines[i], row.want[i]);
            EXPECT_NE(outSegment(run.out, i), "");
        }
    }
}

TEST_F(WanConfigTest, LongInterfaceNamesAreCut)
{
    struct Row {
        std::string wan;
        std::string ifName;
        int isPpp;
    };
    // The name has room for 15 characters and a NUL, so the 16-character name loses its final "p".
    // The PPP row shows that a name which is cut is still recognised by its start.
    const Row rows[] = {
        {"eth1", "eth1", 0},
        {"abcdefghijklmno", "abcdefghijklmno", 0}, // 15: fits with its NUL
        {"abcdefghijklmnop", "abcdefghijklmno", 0},
        {std::string(40, 'e'), std::string(15, 'e'), 0},
        {"ppp-very-long-name-0", "ppp-very-long-n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wan);
        removeFiles();
        writeFile(GATEWAY,
                  section(1, "Wan = " + row.wan + "\nEnable = 1\n") + section(2, "Wan = next\n"));
        LoadResult run = load();
        // Looks at the last place the NUL may stand. If it were missing, the string built on the
        // next line would run on into the fields behind the name.
        EXPECT_EQ(run.lines[0].ifName[15], '\0');
        EXPECT_EQ(std::string(run.lines[0].ifName), row.ifName);
        EXPECT_EQ(run.lines[0].isPpp, row.isPpp);
        // The cut spills into nothing else.
        EXPECT_EQ(run.lines[0].ip, 0u);
        // The second section is there for this check: its record must hold its own name, whatever
        // the length of the one before it.
        EXPECT_EQ(std::string(run.lines[1].ifName), "next");
    }
}

TEST_F(WanConfigTest, ReadDhcpInfoOnItsOwn)
{
    // Line 2 reads lease file 4 into its own record; opened means 1, whatever it held.
    LineConfig table[LINE_COUNT] = {};
    EXPECT_TRUE(startTestLog(0));
    // 0 means that no lease file could be used, and in that case the table is not written to.
    EXPECT_EQ(readDhcpInfo(table, 2), 0);
    for (const LineConfig& line : table)
        expectLine(line, UNSET);

    writeFile(leasePath(4), "10.0.4.1\n10.0.4.53\n");
    CStdoutCapture capture;
    capture.start();
    EXPECT_EQ(readDhcpInfo(table, 2), 1);
    EXPECT_EQ(capture.stop(), "in dhcp file, ip = 10.0.4.1\n\nin dhcp file, dns1 = 10.0.4.53\n\n");
    // The enable flag and the name stay as they were, as the function fills in addresses and
    // nothing else. The second DNS server stays 0 because the file has two lines.
    expectLine(table[2], {0, 0, "", ip4(10, 0, 4, 1), ip4(10, 0, 4, 53), 0});
    for (int i : {0, 1, 3})
        expectLine(table[i], UNSET);

    writeFile(leasePath(4), "");
    // A value other than zero, to tell a field left alone from one that was reset to 0.
    table[2].ip = 7;
    EXPECT_EQ(readDhcpInfo(table, 2), 1);
    EXPECT_EQ(table[2].ip, 7u); // nothing read, nothing written
}

TEST(StrToIp, Conversions)
{
    struct Row {
        const char* text;
        uint32_t ip;
    };
    const uint32_t NONE = 0xFFFFFFFF;
    const Row rows[] = {
        {"", 0},                        // no address
        {"10.1.2.3", ip4(10, 1, 2, 3)}, // host order
        {"10.1.2.3 office", ip4(10, 1, 2, 3)},
        {"10.1.2.3\n", ip4(10, 1, 2, 3)}, // a lease line's own break
        {"10.1.2.3\t#", ip4(10, 1, 2, 3)},
        {"10.1.2", ip4(10, 1, 0, 2)}, // three parts: the last fills 16 bits
        {"10.65535", ip4(10, 0, 255, 255)},
        {"167772161", ip4(10, 0, 0, 1)},  // one part: all 32 bits
        {"010.0.0.1", ip4(8, 0, 0, 1)},   // octal part
        {"0x0a.0.0.1", ip4(10, 0, 0, 1)}, // hexadecimal part
        {"0x0A000001", ip4(10, 0, 0, 1)},
        {"0.0.0.0", 0},
        {"255.255.255.255", NONE}, // the all-ones address and ...
        {"abc", NONE},             // ... text that is none look the same
        {"256.1.1.1", NONE},
        {"1.2.3.4.5", NONE},
        {"1.2.3.4x", NONE},  // only white space may follow
        {"08.1.1.1", NONE},  // 8 is no octal digit
        {" 10.1.2.3", NONE}, // no leading white space
        {"\n", NONE},
    };
    for (const Row& row : rows)
        EXPECT_EQ(strToIp(row.text), row.ip) << "'" << row.text << "'";
}

TEST(StrToInt, Conversions)
{
    struct Row {
        const char* text;
        int value;
    };
    const Row rows[] = {
        {"", 0},
        {"42", 42},
        {"  42", 42},
        {"\t\n5", 5},
        {"-7", -7},
        {"+7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"0x10", 0},
        {"010", 10},
        {"65537", 65537},
        {"- 1", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        // Past the int range: saturated, as the 32-bit targets' atoi reads it, on every
        // architecture (a 64-bit long made amd64 read 4294967297 as 1).
        {"2147483648", 2147483647},
        {"4294967297", 2147483647},
        {"-2147483649", -2147483647 - 1},
        {"-4294967295", -2147483647 - 1},
        {"99999999999999999999999999", 2147483647},
        {" -99999999999999999999999999x", -2147483647 - 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(strToInt(row.text), row.value) << "'" << row.text << "'";
}

TEST(FormatString, Texts)
{
    // Longer than the first result, so leftovers of the old text would show. The function must
    // replace the target and return that same object, which lets the calls below stand inside a
    // comparison.
    std::string target = "an earlier, longer text that must go";
    std::string& result = formatString(target, "WAN_INTERFACE_%d", 3);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target, "WAN_INTERFACE_3");

    EXPECT_EQ(formatString(target, "%s", ""), "");
    EXPECT_EQ(formatString(target, "/var/tmp/eth%d.conf", 5), "/var/tmp/eth5.conf");

    // Exactly as many characters as formatted, an embedded NUL included.
    formatString(target, "a%cb", 0);
    // The length is given explicitly, because a string built from the literal alone would end
    // after the "a".
    EXPECT_EQ(target, std::string("a\0b", 3));

    // 511 characters fill the scratch buffer exactly.
    std::string fits(511, 'f');
    EXPECT_EQ(formatString(target, "%s", fits.c_str()), fits);
    // 508 characters and three digits make 511 again, this time reached by two conversions.
    std::string fitsToo = std::string(508, 'g');
    EXPECT_EQ(formatString(target, "%s%03d", fitsToo.c_str(), 7), fitsToo + "007");

    // Longer texts grow the string and keep every character.
    for (size_t n : {512u, 513u, 1024u, 5000u}) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += char('a' + i % 26);
        EXPECT_EQ(formatString(target, "%s", text.c_str()), text) << n;
        // Adds five characters around the text, 517 for the first size. The 42 behind the long
        // text shows that the arguments after it are still read correctly.
        EXPECT_EQ(formatString(target, "<%s|%d>", text.c_str(), 42), "<" + text + "|42>") << n;
    }
}
