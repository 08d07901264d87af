#include "core/run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int makeRunDir()
{
    if (mkdir(RUN_DIR, 0700) != 0 && errno != EEXIST)
        return 0;
    // Opened rather than looked up by name, so that a link there is refused.
    int fd = open(RUN_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat dir;
    int found = fstat(fd, &dir);
    close(fd);
    if (found != 0)
        return 0;
    // Another user's directory or a link planted there would let them swap our files.
    if (!S_ISDIR(dir.st_mode) || dir.st_uid != geteuid()) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}
