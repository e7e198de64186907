// Preloaded into a program (LD_PRELOAD) to watch and fail its syncs, for the tests of what a
// crash could leave: a file must reach the disk before its name does, and the folder after.
// With SYNC_FAULTS_TRACE=<file> set, every fsync and fdatasync that succeeds is added to that file
// as "fsync <path>", every hard link made as "link <from> <to>" and every rename as
// "rename <from> <to>", and every send, before it starts, as "send <bytes>", one line each, in
// the order they happen, from every program that inherits the environment (a shell script and
// the sync, ln and mv it runs; the server program and its threads). With
// SYNC_FAULTS_FAIL_FILE=<prefix>, the sync of a regular file whose name starts with the prefix
// fails with EIO (with SYNC_FAULTS_FAIL_WHILE=<path> too, only while that path exists, and with
// SYNC_FAULTS_DELAY_MS=<ms>, only after that long, as a failing disk takes its time); with
// SYNC_FAULTS_FAIL_FOLDER=<name>, the first sync in the process of a folder that holds an entry of
// that name fails with EIO (later ones work, as after a passing fault; with SYNC_FAULTS_FAIL_WHILE
// instead every such sync while that path exists). With SYNC_FAULTS_SLOW=<name>, every sync of a
// regular file whose name starts with <name>, and of a folder that holds an entry of that name,
// takes SYNC_FAULTS_DELAY_MS longer, as on a disk that another program keeps busy. Every other
// call is the system's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
}

// One line, in one write, so that the lines of several programs never interleave.
void trace(const std::string& line) {
    const char* file = std::getenv("SYNC_FAULTS_TRACE");
    if (file == nullptr) return;
    const int saved = errno;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) < 0) {
        }
        ::close(fd);
    }
    errno = saved;
}

bool fails(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) {
        const char* prefix = std::getenv("SYNC_FAULTS_FAIL_FILE");
        if (prefix == nullptr || *prefix == '\0') return false;
        const std::string path = path_of(fd);
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.rfind(prefix, 0) != 0) return false;
        const char* flag = std::getenv("SYNC_FAULTS_FAIL_WHILE");
        return flag == nullptr || ::access(flag, F_OK) == 0;
    }
    static bool folder_failed = false;
    const char* entry = std::getenv("SYNC_FAULTS_FAIL_FOLDER");
    if (!S_ISDIR(info.st_mode) || entry == nullptr || *entry == '\0') return false;
    const char* flag = std::getenv("SYNC_FAULTS_FAIL_WHILE");
    if (flag == nullptr ? folder_failed : ::access(flag, F_OK) != 0) return false;
    struct stat held {};
    if (::fstatat(fd, entry, &held, AT_SYMLINK_NOFOLLOW) != 0) return false;
    folder_failed = true;
    return true;
}

void wait_when_slow(int fd) {
    const char* name = std::getenv("SYNC_FAULTS_SLOW");
    const char* delay = std::getenv("SYNC_FAULTS_DELAY_MS");
    if (name == nullptr || *name == '\0' || delay == nullptr) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    bool slow = false;
    if (S_ISREG(info.st_mode)) {
        const std::string path = path_of(fd);
        slow = path.compare(path.rfind('/') + 1, std::strlen(name), name) == 0;
    } else if (S_ISDIR(info.st_mode)) {
        struct stat held {};
        slow = ::fstatat(fd, name, &held, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (slow) ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
}

int sync_call(const char* name, int fd) {
    if (fails(fd)) {
        if (const char* delay = std::getenv("SYNC_FAULTS_DELAY_MS"))
            ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
        errno = EIO;
        return -1;
    }
    wait_when_slow(fd);
    using sync_fn = int (*)(int);
    static const auto real_fsync = next<sync_fn>("fsync");
    static const auto real_fdatasync = next<sync_fn>("fdatasync");
    const auto real = std::strcmp(name, "fsync") == 0 ? real_fsync : real_fdatasync;
    const int result = real(fd);
    if (result == 0) trace("fsync " + path_of(fd));
    return result;
}

std::string at(int dir, const char* path) {
    if (path[0] == '/' || dir == AT_FDCWD) return path;
    return path_of(dir) + "/" + path;
}

}  // namespace

extern "C" {

int fsync(int fd) {
    return sync_call("fsync", fd);
}

int fdatasync(int fd) {
    return sync_call("fdatasync", fd);
}

int link(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("link");
    const int result = real(from, to);
    if (result == 0) trace(std::string("link ") + from + " " + to);
    return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    const int result = real(from_dir, from, to_dir, to, flags);
    if (result == 0) trace("link " + at(from_dir, from) + " " + at(to_dir, to));
    return result;
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    if (result == 0) trace(std::string("rename ") + from + " " + to);
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = real(from_dir, from, to_dir, to);
    if (result == 0) trace("rename " + at(from_dir, from) + " " + at(to_dir, to));
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    using renameat2_fn = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = next<renameat2_fn>("renameat2");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(from_dir, from, to_dir, to, flags);
    if (result == 0) trace("rename " + at(from_dir, from) + " " + at(to_dir, to));
    return result;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    trace("send " + std::to_string(size));
    return real(fd, data, size, flags);
}
}
