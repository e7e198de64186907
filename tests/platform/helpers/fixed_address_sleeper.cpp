// A program linked at a fixed address (ELF type EXEC, not position-independent) that sleeps for
// argv[1] seconds (30 without): run through the dynamic loader, it is mapped at the address it
// was linked for, below every library, not next to the loader as a position-independent one is.
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::sleep(argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 30);
}
