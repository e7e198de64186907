// A program whose first thread ends while a second one sleeps on for argv[1] seconds (60 without
// it): the kernel then keeps the first thread as a zombie, whose exe link cannot be read, while
// the process runs on in the second thread, whose link can. With argv[2] = N, N threads named
// "held" start first, each ending as soon as a tracer traces it (see
// platform/testing/held_threads.h), and the first thread ends after them: the ended threads then
// come before the one that runs in the process's thread list.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void* sleep_on(void* seconds) {
    ::sleep(static_cast<unsigned>(std::atoi(static_cast<const char*>(seconds))));
    ::_exit(0);
}

bool traced() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    return false;
}

void* end_once_traced(void*) {
    ::pthread_setname_np(::pthread_self(), "held");
    while (!traced()) ::usleep(1000);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    static char fallback[] = "60";
    std::vector<pthread_t> held(argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 0);
    for (pthread_t& thread : held)
        if (::pthread_create(&thread, nullptr, end_once_traced, nullptr) != 0) return 1;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, sleep_on, argc > 1 ? argv[1] : fallback) != 0) return 1;
    for (const pthread_t& ended : held) ::pthread_join(ended, nullptr);
    // The process ends when the second thread's sleep does.
    ::pthread_exit(nullptr);
}
