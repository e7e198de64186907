// A library the durability tests preload into the server program: it records, in the order they
// happen, every fsync and fdatasync once it has returned (with the path of the descriptor), every
// rename once it has returned, and every send before it starts (with its size), one line each in
// the file named by $PLADORN_SYNC_LOG. The calls themselves go on to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int log_fd() {
    static const int fd = [] {
        const char* path = getenv("PLADORN_SYNC_LOG");
        return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    return fd;
}

void record(const std::string& line) {
    const int fd = log_fd();
    if (fd < 0) return;
    const std::string whole = line + "\n";
    // One write per line with O_APPEND: lines of several threads never mix.
    [[maybe_unused]] ssize_t n = write(fd, whole.data(), whole.size());
}

std::string path_of(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    if (result == 0) record("fsync " + path_of(fd));
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    if (result == 0) record("fsync " + path_of(fd));
    return result;
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    if (result == 0) record(std::string("rename ") + from + " " + to);
    return result;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    record("send " + std::to_string(size));
    return real(fd, data, size, flags);
}
}
