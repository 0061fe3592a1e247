/*
 * Writes a file under a temporary name and renames it into place, so a reader opening the
 * published path finds a complete picture.
 */
#include "published_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* open_picture(const char* temp_path, char* buffer, size_t size)
{
    int fd = open(temp_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool usable = fstat(fd, &st) == 0;
    // The check is made on the open descriptor, and truncation waits for it, so a refused file
    // keeps its contents.
    if (usable && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        usable = false;
        errno = EINVAL;
    }
    FILE* out = usable && ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    setvbuf(out, buffer, _IOFBF, size);
    return out;
}

void publish_picture(FILE* out, const char* temp_path, const char* path)
{
    // Renaming a truncated file over the last complete one would lose the
    // picture instead of keeping an old one.
    bool failed = ferror(out);
    // fclose can succeed although an earlier write failed, and may change errno, which perror
    // needs below.
    int saved_errno = errno;
    if (fclose(out) != 0)
        failed = true;
    else if (failed)
        errno = saved_errno;
    if (failed) {
        perror(temp_path);
        return;
    }
    if (rename(temp_path, path) < 0)
        perror(path);
}
