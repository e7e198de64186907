// Loaded with LD_PRELOAD into a program that the dynamic loader runs: maps the first page of the
// file that PLADORN_PLANTED_FILE names, with the right to execute, at a low fixed address, below
// all that the loader mapped. A program linked at a fixed address mapped there passes for the
// program that the loader runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void plant() {
    const char* path = std::getenv("PLADORN_PLANTED_FILE");
    if (path == nullptr) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::mmap(reinterpret_cast<void*>(0x100000), 4096, PROT_READ | PROT_EXEC,
           MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
    ::close(fd);
}

}  // namespace
