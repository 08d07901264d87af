#include "port_holders.h"

#include "address_text.h"
#include "probe/probe_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

struct BoundSocket {
    uint16_t port;    // cppcheck-suppress unusedStructMember ; read through the map
    uint32_t address; // cppcheck-suppress unusedStructMember
};

// /proc/net/udp: "sl local_address rem_address st ... uid timeout inode ...", the local
// address as the kernel's 32-bit word in hex (network order read as a host word) and the
// port in host order.
std::map<unsigned long, BoundSocket> boundProbeSockets(uint32_t address)
{
    std::map<unsigned long, BoundSocket> sockets;
    FILE* table = fopen("/proc/net/udp", "re");
    if (!table)
        return sockets;
    char text[512];
    if (!fgets(text, sizeof text, table)) { // the heading
        fclose(table);
        return sockets;
    }
    while (fgets(text, sizeof text, table)) {
        unsigned word, port;
        unsigned long inode;
        if (sscanf(text, " %*d: %8X:%4X %*s %*s %*s %*s %*s %*s %*s %lu", &word, &port, &inode) !=
            3)
            continue;
        uint32_t local = ntohl(word);
        if ((local == address || local == INADDR_ANY) && port >= PORT_LOWEST &&
            port <= PORT_HIGHEST && inode != 0)
            sockets[inode] = {uint16_t(port), local};
    }
    fclose(table);
    return sockets;
}

std::string firstLine(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "re")) {
        char line[256];
        if (fgets(line, sizeof line, file))
            text = line;
        fclose(file);
    }
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

unsigned realUid(const std::string& proc)
{
    unsigned uid = ~0u;
    if (FILE* file = fopen((proc + "/status").c_str(), "re")) {
        char line[256];
        while (fgets(line, sizeof line, file))
            if (sscanf(line, "Uid: %u", &uid) == 1)
                break;
        fclose(file);
    }
    return uid;
}

// The service is root's process of the linedetect binary (" (deleted)" after an upgrade);
// another user's process of the same binary is not.
bool isServiceProcess(const std::string& proc, unsigned uid)
{
    char exe[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || uid != 0)
        return false;
    exe[n] = '\0';
    std::string name = strrchr(exe, '/') ? strrchr(exe, '/') + 1 : exe;
    return name == "linedetect" || name == "linedetect (deleted)";
}

// Every descriptor of pid that is one of the sockets: each socket's holder is filled in.
void findHolders(int pid, std::map<unsigned long, BoundSocket>& sockets,
                 std::vector<PortHolder>& out)
{
    std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = opendir((proc + "/fd").c_str());
    if (!fds)
        return;
    while (dirent* fd = readdir(fds)) {
        char target[64];
        ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode;
        if (sscanf(target, "socket:[%lu]", &inode) != 1)
            continue;
        auto found = sockets.find(inode);
        if (found == sockets.end())
            continue;
        unsigned uid = realUid(proc);
        out.push_back({found->second.port, found->second.address, pid, firstLine(proc + "/comm"),
                       uid, isServiceProcess(proc, uid)});
        sockets.erase(found);
    }
    closedir(fds);
}

} // namespace

std::vector<PortHolder> probePortHolders(uint32_t address)
{
    std::map<unsigned long, BoundSocket> sockets = boundProbeSockets(address);
    std::vector<PortHolder> holders;
    DIR* proc = sockets.empty() ? nullptr : opendir("/proc");
    if (proc) {
        while (dirent* entry = readdir(proc)) {
            char* end;
            long pid = strtol(entry->d_name, &end, 10);
            if (*end == '\0' && pid > 0)
                findHolders(int(pid), sockets, holders);
            if (sockets.empty())
                break;
        }
        closedir(proc);
    }
    for (const auto& [inode, socket] : sockets) // held by no process this /proc shows
        holders.push_back({socket.port, socket.address, 0, "", ~0u, false});
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.port < b.port; });
    return holders;
}

namespace {
std::string holderText(const PortHolder& h)
{
    if (h.pid == 0)
        return "a socket no process of this host shows";
    return "process " + std::to_string(h.pid) + " (" + h.command + ", uid " +
           std::to_string(h.uid) + ")";
}
} // namespace

void checkPortHolders(const std::vector<LineSurvey>& lines, const HostRoutes& host, Findings& out)
{
    for (const LineSurvey& line : lines) {
        if (!isProbed(line) || !isLocalAddress(host, line.config.ip))
            continue;
        // By holder, in port order: "3501, 3502 by process 812 (nc, uid 1000)".
        std::vector<std::pair<std::string, std::string>> held;
        for (const PortHolder& h : probePortHolders(line.config.ip)) {
            if (h.isService)
                continue;
            std::string who = holderText(h);
            std::string port = std::to_string(h.port) + (h.address == 0 ? " (every address)" : "");
            auto same = std::find_if(held.begin(), held.end(),
                                     [&](const auto& p) { return p.second == who; });
            if (same == held.end())
                held.push_back({port, who});
            else
                same->first += ", " + port;
        }
        if (held.empty())
            continue;
        std::string text;
        for (const auto& [ports, who] : held) {
            text += text.empty() ? "port " : "; port ";
            text += ports;
            text += " by ";
            text += who;
        }
        add(out, Severity::Act, "ports-held", line.line, "IP",
            "probe ports on " + dottedQuad(line.config.ip) + " are held by another process than " +
                "the service: " + text + "; the service binds one of " +
                std::to_string(PORT_LOWEST) + ".." + std::to_string(PORT_HIGHEST) +
                " there at each socket renewal, and a process that takes them can leave the " +
                "line without a socket; stop it or move it off these ports");
    }
}
