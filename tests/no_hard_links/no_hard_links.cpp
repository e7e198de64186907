// Preloaded into a program (LD_PRELOAD) to give it a filesystem without hard links, as vfat and
// some network shares are: link() and linkat() fail with EPERM. With NO_HARD_LINKS_NO_RENAME set
// in the environment, renameat2() fails with EPERM as well, as on a filesystem that refuses
// an exclusive rename too. Every other call is the system's. The environment is inherited, so a
// shell script and the programs it runs (ln, mv) all see the same filesystem.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

namespace {

int refuse() {
    errno = EPERM;
    return -1;
}

}  // namespace

extern "C" {

int link(const char*, const char*) {
    return refuse();
}

int linkat(int, const char*, int, const char*, int) {
    return refuse();
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
              unsigned int flags) {
    if (std::getenv("NO_HARD_LINKS_NO_RENAME") != nullptr) return refuse();
    using renameat2_fn = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<renameat2_fn>(::dlsym(RTLD_NEXT, "renameat2"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(old_dir, old_path, new_dir, new_path, flags);
}
}
