#include "core/run_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int makeRunDir()
{
    if (mkdir(RUN_DIR, 0700) != 0 && errno != EEXIST)
        return 0;
    struct stat dir;
    if (lstat(RUN_DIR, &dir) != 0)
        return 0;
    // Another user's directory or a link planted there would let them swap our files.
    if (!S_ISDIR(dir.st_mode) || dir.st_uid != geteuid()) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}
