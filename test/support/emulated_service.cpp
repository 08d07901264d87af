// The cross-built service under qemu-user, for native tests that drive it as a process.
// qemu is started through a link named "linedetect", so the process keeps the service's
// name (only its /proc/PID/exe names qemu). Linked statically: a target's driver stand-in
// in LD_PRELOAD then reaches only the service's own dynamic loader.
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<const char*> args = {"linedetect", QEMU_ARGS};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(QEMU_LINK, const_cast<char* const*>(args.data()));
    perror(QEMU_LINK);
    return 127;
}
