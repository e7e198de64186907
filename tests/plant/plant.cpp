// Loaded with LD_PRELOAD into a program that the dynamic loader runs. With PLADORN_PLANTED_FILE:
// maps the first page of that file, with the right to execute, at a low fixed address, below
// all that the loader mapped; a program linked at a fixed address mapped there passes for the
// program that the loader runs. With PLADORN_MAPPED_GAME: maps that file to execute, then every
// file in the folder PLADORN_MAPPED_BESIDE (where given), each at a lower address than the game,
// so that they come first in address order; with PLADORN_MAPPED_AFTER_MS the game is mapped that
// many milliseconds after the start, on a thread of its own.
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

void map_beside(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        map_to_execute((std::string(folder) + "/" + entry->d_name).c_str());
    }
    ::closedir(dir);
}

void map_game(const char* game, const char* beside) {
    map_to_execute(game);
    // The kernel places each new mapping below the one before: these come first.
    if (beside != nullptr) map_beside(beside);
}

__attribute__((constructor)) void plant() {
    if (const char* path = std::getenv("PLADORN_PLANTED_FILE"))
        map_to_execute(path, reinterpret_cast<void*>(0x100000), MAP_FIXED_NOREPLACE);
    const char* game = std::getenv("PLADORN_MAPPED_GAME");
    if (game == nullptr) return;
    const char* beside = std::getenv("PLADORN_MAPPED_BESIDE");
    const char* after = std::getenv("PLADORN_MAPPED_AFTER_MS");
    if (after == nullptr) {
        map_game(game, beside);
        return;
    }
    const int ms = std::atoi(after);
    std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        map_game(game, beside);
    }).detach();
}

}  // namespace
