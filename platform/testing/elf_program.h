// The headers of a 64-bit ELF program, for the tests and benchmarks that run a program through
// the dynamic loader it names. Linked only into tests, benchmarks and fuzzers.
#pragma once

#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace platform {

/// The program headers of the 64-bit ELF file whose opening bytes are `bytes` (the headers lie
/// at the start of every linked program); empty for anything else. A segment may lie beyond
/// `bytes`: a caller that reads one checks its bounds.
inline std::vector<Elf64_Phdr> elf_segments(const std::string& bytes) {
    Elf64_Ehdr header;
    if (bytes.size() < sizeof(header)) return {};
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    std::vector<Elf64_Phdr> segments;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
        Elf64_Phdr segment;
        if (at + sizeof(segment) > bytes.size()) return {};
        std::memcpy(&segment, bytes.data() + at, sizeof(segment));
        segments.push_back(segment);
    }
    return segments;
}

/// The dynamic loader that the 64-bit program at `path` names (PT_INTERP), where it exists and
/// may be run: `<loader> <path> <args>` runs the program as the kernel runs it. Empty where the
/// program names none.
inline std::string dynamic_loader_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(64 << 10, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    for (const Elf64_Phdr& segment : elf_segments(bytes)) {
        if (segment.p_type != PT_INTERP || segment.p_offset + segment.p_filesz > bytes.size())
            continue;
        const char* name = bytes.data() + segment.p_offset;
        const std::string loader(name, ::strnlen(name, segment.p_filesz));
        return ::access(loader.c_str(), X_OK) == 0 ? loader : "";
    }
    return "";
}

}  // namespace platform
