#include "platform/elf_kind.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {
namespace {

// One page: a linker puts the program headers right after the ELF header.
constexpr std::size_t kHeadRead = 4096;
// Beyond this many program headers a file is no program a loader would be.
constexpr std::size_t kMaxProgramHeaders = 1024;

constexpr unsigned char kHostData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Beyond this many bytes a dynamic section is no loader's (a loader's holds a few dozen entries).
constexpr std::size_t kMaxDynamic = 64 * 1024;

// True when the dynamic section at `offset` (`size` bytes) marks a position-independent program
// (DF_1_PIE), as a static-pie program's does and a loader's, a shared object, does not.
template <class Dyn>
bool marked_program(int fd, std::uint64_t offset, std::uint64_t size) {
    if (size == 0 || size > kMaxDynamic || offset > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    std::vector<unsigned char> section(static_cast<std::size_t>(size));
    const ssize_t n = read_at(fd, section.data(), section.size(), offset);
    if (n <= 0) return false;
    for (std::size_t at = 0; at + sizeof(Dyn) <= static_cast<std::size_t>(n); at += sizeof(Dyn)) {
        Dyn entry;
        std::memcpy(&entry, section.data() + at, sizeof(entry));
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) return true;
    }
    return false;
}

// Reads the headers of a file of one class: Ehdr, Phdr and Dyn are Elf32_* or Elf64_*.
template <class Ehdr, class Phdr, class Dyn>
ElfKind kind_of(int fd, const unsigned char* head, std::size_t length) {
    if (length < sizeof(Ehdr)) return ElfKind::other;
    Ehdr header;
    std::memcpy(&header, head, sizeof(header));
    if (header.e_type == ET_EXEC) return ElfKind::executable;
    if (header.e_type != ET_DYN) return ElfKind::other;
    if (header.e_phentsize < sizeof(Phdr) || header.e_phnum == 0 ||
        header.e_phnum > kMaxProgramHeaders)
        return ElfKind::other;
    const std::size_t table = std::size_t{header.e_phentsize} * header.e_phnum;
    std::vector<unsigned char> far;  // only for a table beyond the first page
    const unsigned char* entries;
    if (header.e_phoff <= length && table <= length - header.e_phoff) {
        entries = head + header.e_phoff;
    } else {
        far.resize(table);
        if (header.e_phoff > static_cast<std::uint64_t>(INT64_MAX) ||
            read_at(fd, far.data(), table, header.e_phoff) != static_cast<ssize_t>(table))
            return ElfKind::other;
        entries = far.data();
    }
    bool interpreter = false;
    std::optional<Phdr> dynamic;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr entry;
        std::memcpy(&entry, entries + i * header.e_phentsize, sizeof(entry));
        interpreter = interpreter || entry.p_type == PT_INTERP;
        if (entry.p_type == PT_DYNAMIC) dynamic = entry;
    }
    // A loader has no interpreter of its own and relocates itself (PT_DYNAMIC); a program with
    // an interpreter is started through that interpreter, which the kernel then runs. A
    // static-pie program looks the same but for the mark of a program in its dynamic section:
    // that one more read, once per file of this rare kind, spares a look at the mappings of each
    // such process, which would never find a program.
    if (interpreter || !dynamic || marked_program<Dyn>(fd, dynamic->p_offset, dynamic->p_filesz))
        return ElfKind::other;
    return ElfKind::loader;
}

}  // namespace

ElfKind elf_kind(int fd) {
    unsigned char head[kHeadRead];
    const ssize_t n = read_at(fd, head, sizeof(head), 0);
    if (n < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0 || head[EI_DATA] != kHostData)
        return ElfKind::other;
    const auto length = static_cast<std::size_t>(n);
    switch (head[EI_CLASS]) {
        case ELFCLASS64:
            return kind_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, head, length);
        case ELFCLASS32:
            return kind_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, head, length);
        default:
            return ElfKind::other;
    }
}

struct ElfKinds::State {
    // A file waiting for its read, with a descriptor of its own.
    struct Job {
        FileIdentity file;
        UniqueFd fd;
    };
    // The files of one file system waiting for their reads, and whether a thread reads them.
    struct Device {
        std::deque<Job> waiting;
        bool served = false;
    };
    struct Reader {
        std::thread thread;
        bool done = false;  // set by the thread itself, last
    };

    std::mutex mutex;
    std::condition_variable changed;          // a read ended, or a thread did
    std::map<FileIdentity, ElfKind> kinds;    // guarded by mutex
    std::map<std::uint64_t, Device> devices;  // guarded by mutex; by device number
    std::set<FileIdentity> pending;           // guarded by mutex; waiting or being read
    std::size_t waiting = 0;                  // guarded by mutex; jobs in `devices`
    std::list<Reader> readers;                // guarded by mutex
    std::size_t live_readers = 0;             // guarded by mutex; readers not done
    bool stopping = false;                    // guarded by mutex

    void remember(const FileIdentity& file, ElfKind kind) {
        // Files come and go (every build, every copy); starting over keeps the memory bounded
        // and costs one read of each file still running.
        if (kinds.size() >= kCapacity) kinds.clear();
        kinds[file] = kind;
    }

    // Reads the files of `device`, then of any other file system that no thread reads, until
    // none waits; runs on a thread of its own, which `self` is.
    static void read(const std::shared_ptr<State>& state, std::uint64_t device, Reader* self) {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (!state->stopping) {
            auto it = state->devices.find(device);
            if (it == state->devices.end() || it->second.waiting.empty()) {
                if (it != state->devices.end()) state->devices.erase(it);
                const auto other = std::find_if(
                    state->devices.begin(), state->devices.end(),
                    [](const auto& d) { return !d.second.served && !d.second.waiting.empty(); });
                if (other == state->devices.end()) break;
                device = other->first;
                other->second.served = true;
                continue;
            }
            Job job = std::move(it->second.waiting.front());
            it->second.waiting.pop_front();
            --state->waiting;
            lock.unlock();
            const std::optional<ElfKind> kind = read_kind(job.fd.get());
            job.fd = UniqueFd();
            lock.lock();
            if (kind) state->remember(job.file, *kind);
            state->pending.erase(job.file);
            state->changed.notify_all();
        }
        --state->live_readers;
        self->done = true;
        state->changed.notify_all();
    }

    // The kind of the file open at `fd` (O_PATH will do), opened anew through it so that it is
    // this very file that is read; nullopt where it cannot be opened.
    static std::optional<ElfKind> read_kind(int fd) {
        char self[48];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
        const UniqueFd file = open_file(self, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!file.valid()) return std::nullopt;
        return elf_kind(file.get());
    }
};

ElfKinds::ElfKinds(std::chrono::milliseconds wait)
    : wait_(wait), state_(std::make_shared<State>()) {}

ElfKinds::~ElfKinds() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->devices.clear();
    state_->pending.clear();
    state_->waiting = 0;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, std::chrono::seconds(1),
                             [&] { return state_->live_readers == 0; });
    std::list<State::Reader> readers = std::move(state_->readers);
    lock.unlock();
    for (State::Reader& reader : readers) {
        // A thread that has not ended by now is held in the kernel by a file system that
        // stopped answering; it holds the state, and ends with the process.
        if (reader.done) {
            reader.thread.join();
        } else {
            reader.thread.detach();
        }
    }
}

std::optional<ElfKind> ElfKinds::kind(const FileIdentity& file, int fd) {
    std::vector<std::thread> ended;
    std::optional<ElfKind> found;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        for (auto it = state_->readers.begin(); it != state_->readers.end();) {
            if (it->done) {
                ended.push_back(std::move(it->thread));
                it = state_->readers.erase(it);
            } else {
                ++it;
            }
        }
        found = start_read(lock, file, fd);
    }
    for (std::thread& thread : ended) thread.join();
    return found;
}

std::optional<ElfKind> ElfKinds::start_read(std::unique_lock<std::mutex>& lock,
                                            const FileIdentity& file, int fd) {
    State& state = *state_;
    if (const auto known = state.kinds.find(file); known != state.kinds.end()) return known->second;
    if (state.stopping || fd < 0 || state.pending.count(file) != 0) return std::nullopt;
    if (state.waiting >= kMostWaiting) return std::nullopt;
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return std::nullopt;
    State::Device& device = state.devices[file.device];
    if (device.waiting.size() >= kMostWaitingPerDevice) return std::nullopt;
    // Nothing else is read from this file system: the read may well end at once.
    const bool first = !device.served && device.waiting.empty();
    device.waiting.push_back(State::Job{file, std::move(own)});
    ++state.waiting;
    state.pending.insert(file);
    if (!device.served && state.live_readers < kMostReaders) {
        device.served = true;
        State::Reader& reader = state.readers.emplace_back();
        ++state.live_readers;
        try {
            reader.thread = std::thread(&State::read, state_, file.device, &reader);
        } catch (const std::system_error&) {
            --state.live_readers;
            device.served = false;
            state.readers.pop_back();
            return std::nullopt;
        }
    }
    if (!first || !device.served) return std::nullopt;
    state.changed.wait_for(lock, wait_,
                           [&] { return state.stopping || state.pending.count(file) == 0; });
    const auto known = state.kinds.find(file);
    if (known == state.kinds.end()) return std::nullopt;
    return known->second;
}

std::optional<ElfKind> ElfKinds::find(const FileIdentity& file) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->kinds.find(file);
    if (it == state_->kinds.end()) return std::nullopt;
    return it->second;
}

void ElfKinds::remember(const FileIdentity& file, ElfKind kind) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->remember(file, kind);
}

}  // namespace platform
