// A program whose first thread ends while a second one sleeps on for argv[1] seconds (60 without
// it): the kernel then keeps the first thread as a zombie, whose exe link cannot be read, while
// the process runs on in the second thread, whose link can.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void* sleep_on(void* seconds) {
    ::sleep(static_cast<unsigned>(std::atoi(static_cast<const char*>(seconds))));
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    static char fallback[] = "60";
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, sleep_on, argc > 1 ? argv[1] : fallback) != 0) return 1;
    // The process ends when the last thread does, after the second one's sleep.
    ::pthread_exit(nullptr);
}
