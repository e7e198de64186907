// A program that runs on a second thread and ends its first one with pthread_exit, so that its
// /proc/<pid>/exe can no longer be read while it runs: sleeps for argv[1] seconds (30 without).
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

unsigned seconds = 30;

void* sleep_then_end(void*) {
    ::sleep(seconds);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) seconds = static_cast<unsigned>(std::atoi(argv[1]));
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, sleep_then_end, nullptr) != 0) return 1;
    ::pthread_exit(nullptr);  // the process goes on while the second thread runs
}
