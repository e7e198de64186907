// Loaded with LD_PRELOAD into a program that the dynamic loader runs. With PLADORN_PLANTED_FILE:
// maps the first page of that file, with the right to execute, at a low fixed address, below
// all that the loader mapped; a program linked at a fixed address mapped there passes for the
// program that the loader runs. With PLADORN_MAPPED_GAME: maps every file in the folder
// PLADORN_MAPPED_BESIDE (where given) to execute, each at a low address, so that they come first
// in address order, then that file; with PLADORN_MAPPED_AFTER_MS the game is mapped that many
// milliseconds after the start, on a thread of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

void map_to_execute(const char* path, void* at = nullptr, int flags = 0) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::mmap(at, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | flags, fd, 0);
    ::close(fd);
}

// Maps each file in `folder` at a low fixed address of its own, below all that the loader maps,
// so that they come first in address order.
void map_beside(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return;
    auto at = reinterpret_cast<char*>(0x10000000);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        map_to_execute((std::string(folder) + "/" + entry->d_name).c_str(), at,
                       MAP_FIXED_NOREPLACE);
        at += 4096;
    }
    ::closedir(dir);
}

__attribute__((constructor)) void plant() {
    if (const char* path = std::getenv("PLADORN_PLANTED_FILE"))
        map_to_execute(path, reinterpret_cast<void*>(0x100000), MAP_FIXED_NOREPLACE);
    const char* game = std::getenv("PLADORN_MAPPED_GAME");
    if (game == nullptr) return;
    // The files beside first, so that nothing is ever mapped but behind them.
    if (const char* beside = std::getenv("PLADORN_MAPPED_BESIDE")) map_beside(beside);
    const char* after = std::getenv("PLADORN_MAPPED_AFTER_MS");
    if (after == nullptr) {
        map_to_execute(game);
        return;
    }
    const int ms = std::atoi(after);
    std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        map_to_execute(game);
        // A thread that ends is reported as the process's event: this one stays, so that only
        // a new look at the mappings sees the game.
        for (;;) ::pause();
    }).detach();
}

}  // namespace
