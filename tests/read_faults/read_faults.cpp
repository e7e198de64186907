// Preloaded into a program (LD_PRELOAD) to hold its reads of some files, as a network file system
// that stops answering does: with READ_FAULTS_HOLD_SIZE=<bytes>, every pread of a regular file of
// exactly that size never returns. Every other call is the system's.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void hold_if_chosen(int fd) {
    const char* size = std::getenv("READ_FAULTS_HOLD_SIZE");
    if (size == nullptr || *size == '\0') return;
    const int saved = errno;
    struct stat info {};
    const bool chosen =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<unsigned long long>(info.st_size) == std::strtoull(size, nullptr, 10);
    errno = saved;
    if (!chosen) return;
    for (;;) ::pause();
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    hold_if_chosen(fd);
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    hold_if_chosen(fd);
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return real(fd, buffer, size, offset);
}
