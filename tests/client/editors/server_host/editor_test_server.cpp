// Runs the real server program on a temporary installation for the editors' tests, which
// cannot link the server's code themselves (its global log object would shadow the toolkit's
// own g_log). Writes the server's port to the file named by the first argument once it runs,
// and stops the server and removes the installation on SIGTERM.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/server/service/server_fixture.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: editor_test_server PORT_FILE LOGIN PASSWORD\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    running_server server(std::make_pair(std::string(argv[2]), std::string(argv[3])));
    const std::string path = argv[1];
    {
        std::ofstream out(path + ".tmp");
        out << server.port() << "\n";
    }
    std::rename((path + ".tmp").c_str(), path.c_str());

    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
