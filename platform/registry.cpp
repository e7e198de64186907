/*
 * Reads a read-only registry from a text file in the .reg export format and answers key and value
 * lookups against it. read_registry_file loads at most 1 MiB of a regular file. Registry::parse
 * walks that text line by line, using Parser for quoted names and the three value forms, and
 * stores the values per lower-cased key path in keys_. Every lookup normalises the path it is
 * given in the same way, so case never matters. reg_open_key, reg_query_value and the string
 * readers turn absent keys, failed reads and malformed files into status results rather than
 * exceptions.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"
#include "platform/error.h"

namespace platform {
namespace {

// A registry file is a handful of lines; anything this large is not one.
constexpr std::size_t kMaxFileSize = 1 << 20;

// The roots a key path may start with. normalise_key compares them lower-cased, while reg_key_path
// writes them as listed here.
constexpr std::array<std::pair<RegRoot, std::string_view>, 5> kRoots = {{
    {RegRoot::classes_root, "HKEY_CLASSES_ROOT"},
    {RegRoot::current_user, "HKEY_CURRENT_USER"},
    {RegRoot::local_machine, "HKEY_LOCAL_MACHINE"},
    {RegRoot::users, "HKEY_USERS"},
    {RegRoot::current_config, "HKEY_CURRENT_CONFIG"},
}};

// Only spaces and tabs are stripped; parse removes a trailing '\r' before it calls this.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Lower-cased, validated key path, or nullopt when it has no known root or an empty part.
std::optional<std::string> normalise_key(std::string_view path) {
    // The whole path is lower-cased first, so stored keys and queried keys compare
    // case-insensitively and the result keeps this form: "HKEY_Users\Foo" becomes
    // "hkey_users\foo".
    std::string lower = ascii_lower(path);
    std::string_view rest = lower;
    // Without a backslash, cut is npos and the root is the whole path, so a bare "HKEY_USERS" is
    // valid.
    const std::size_t cut = rest.find('\\');
    const std::string_view root = rest.substr(0, cut);
    bool known = false;
    for (const auto& entry : kRoots) known = known || ascii_lower(entry.second) == root;
    if (!known) return std::nullopt;
    // Every part after the root must be non-empty, so "hkey_users\a\\b", "hkey_users\a\" and
    // "hkey_users\" all fail.
    if (cut != std::string_view::npos) {
        std::string_view parts = rest.substr(cut + 1);
        while (true) {
            const std::size_t next = parts.find('\\');
            if (parts.substr(0, next).empty()) return std::nullopt;
            if (next == std::string_view::npos) break;
            parts.remove_prefix(next + 1);
        }
    }
    return lower;
}

// A Parser is made for one line, and every failure throws a RegistryError naming the source and
// that line. source_ is a reference, so a Parser must not outlive the string it was given.
class Parser {
  public:
    Parser(const std::string& source, int line) : source_(source), line_(line) {}

    [[noreturn]] void fail(const std::string& reason) const {
        throw RegistryError(source_, line_, reason);
    }

    // Reads a quoted string starting at text[pos] == '"'; returns it and moves pos past it.
    std::string quoted(std::string_view text, std::size_t& pos) const {
        std::string out;
        for (++pos; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c == '\\') {
                if (pos + 1 >= text.size() || (text[pos + 1] != '\\' && text[pos + 1] != '"')) {
                    fail("a backslash inside quotes must be followed by \\ or \"");
                }
                out += text[++pos];
            } else {
                out += c;
            }
        }
        fail("missing closing quote");
    }

    RegValue value(std::string_view text) const {
        RegValue value;
        std::size_t pos = 0;
        // The "str(2):" prefix is 7 characters long, so pos 7 is its opening quote. Anything other
        // than blanks after the closing quote is rejected.
        if (text.starts_with("\"") || text.starts_with("str(2):\"")) {
            const bool expand = text.front() != '"';
            pos = expand ? 7 : 0;
            const std::string s = quoted(text, pos);
            if (!trim(text.substr(pos)).empty()) fail("unexpected text after the closing quote");
            value.type = expand ? RegType::expand_sz : RegType::sz;
            // The stored bytes end with a NUL, so "ab" is three bytes, and reg_query_value reports
            // a size of 3.
            value.data.assign(s.begin(), s.end());
            value.data.push_back(0);
            return value;
        }
        if (text.starts_with("dword:")) {
            const std::string_view digits = trim(text.substr(6));
            // At most 8 hex digits, so the number fits in 32 bits and the shift below never loses
            // digits.
            if (digits.empty() || digits.size() > 8) fail("dword needs 1 to 8 hex digits");
            std::uint32_t number = 0;
            for (const char c : digits) {
                int nibble;
                if (c >= '0' && c <= '9')
                    nibble = c - '0';
                else if (c >= 'a' && c <= 'f')
                    nibble = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    nibble = c - 'A' + 10;
                else
                    fail("dword needs 1 to 8 hex digits");
                number = (number << 4) | static_cast<std::uint32_t>(nibble);
            }
            value.type = RegType::dword;
            // The value is always stored as four bytes, lowest first: dword:12345678 stores 78 56
            // 34 12, and dword:1A stores 1A 00 00 00.
            for (int shift = 0; shift < 32; shift += 8) {
                value.data.push_back(static_cast<std::uint8_t>(number >> shift));
            }
            return value;
        }
        // In a .reg file "-" deletes a value; here it is refused rather than treated as data.
        if (text == "-") fail("deleting values is not supported in a read-only registry");
        fail("unsupported value (expected \"text\", str(2):\"text\" or dword:)");
    }

  private:
    const std::string& source_;
    int line_;
};

// The outcome of reading a file. When err is non-zero, text may hold a partial read, and callers
// check err before they use it.
struct FileText {
    int err = 0;  // errno of the failure, 0 on success
    std::string reason;
    std::string text;
};

FileText read_registry_file(const std::string& path) {
    FileText out;
    int fd;
    do {
        // O_NONBLOCK keeps the open from blocking on a FIFO at this path, and the S_ISREG check
        // then refuses such a file. The open is retried on EINTR.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.err = errno;
        out.reason = error_text(out.err, path);
        return out;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.err = EINVAL;
        out.reason = path + ": not a regular file";
        ::close(fd);
        return out;
    }
    std::array<char, 16384> buffer;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.err = errno;
            out.reason = error_text(out.err, path);
            break;
        }
        if (n == 0) break;
        // The limit is checked before appending, so text never grows past kMaxFileSize. A file of
        // exactly 1 MiB is read, and one byte more gives EFBIG.
        if (out.text.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
            out.err = EFBIG;
            out.reason = path + ": larger than 1 MiB, not a registry file";
            break;
        }
        out.text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

RegistryError::RegistryError(const std::string& source, int line, const std::string& reason)
    : std::runtime_error(source + ":" + std::to_string(line) + ": " + reason), line_(line) {}

// A non-empty PLADORN_REGISTRY overrides the fixed path; an empty value is ignored.
std::string Registry::default_path() {
    const char* env = std::getenv("PLADORN_REGISTRY");
    if (env != nullptr && *env != '\0') return env;
    return "/etc/pladorn/registry";
}

Registry Registry::parse(std::string_view text, const std::string& source) {
    Registry registry;
    // This points into keys_. Nodes of a std::map do not move when later keys are inserted, so the
    // pointer stays valid.
    std::map<std::string, RegValue>* current = nullptr;  // values of the latest key line
    bool first_content = true;
    int line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // A last line without '\n' is taken whole, and that ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        Parser parser(source, line_no);
        // The NUL check runs on the untrimmed line, so a NUL anywhere, blanks included, fails.
        if (raw.find('\0') != std::string_view::npos) parser.fail("NUL byte in line");
        const std::string_view line = trim(raw);
        // Blank lines and ';' comment lines do not count as the first content, so the header may
        // follow them.
        if (line.empty() || line.front() == ';') continue;
        if (first_content) {
            first_content = false;
            // Only the first content line may be the header. The same text on a later line falls
            // through to value parsing and fails.
            if (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4") continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') parser.fail("key line without closing ]");
            const std::string_view inner = line.substr(1, line.size() - 2);
            if (inner.starts_with("-")) {
                parser.fail("deleting keys is not supported in a read-only registry");
            }
            const std::optional<std::string> key = normalise_key(inner);
            if (!key) parser.fail("key must start with a HKEY_ root and have no empty part");
            // A key line with no values still creates an empty entry, which is enough for has_key
            // to find it.
            current = &registry.keys_[*key];  // a key named twice gathers both sets
            continue;
        }
        if (current == nullptr) parser.fail("value line before the first key");

        std::string name;
        std::size_t pos = 0;
        // '@' names the default value, which is stored under the empty name; that is why an empty
        // quoted name is refused below.
        if (line.front() == '@') {
            pos = 1;
        } else if (line.front() == '"') {
            name = parser.quoted(line, pos);
            if (name.empty()) parser.fail("empty value name (use @ for the default value)");
        } else {
            parser.fail("value line must start with @ or a quoted name");
        }
        const std::string_view rest = trim(line.substr(pos));
        if (!rest.starts_with("=")) parser.fail("missing = after the value name");
        RegValue value = parser.value(trim(rest.substr(1)));
        // Names are stored lower-cased, so "Path" and "path" in one key count as duplicates,
        // including across repeated lines of the same key. The error quotes the name as written.
        if (!current->emplace(ascii_lower(name), std::move(value)).second) {
            parser.fail("value \"" + name + "\" appears twice in this key");
        }
    }
    return registry;
}

// Unlike reg_open_key, load throws RegistryError both for an unreadable file and for a malformed
// one.
Registry Registry::load(const std::string& path) {
    FileText file = read_registry_file(path);
    if (file.err != 0) throw RegistryError(path, 0, file.reason);
    return parse(file.text, path);
}

bool Registry::has_key(std::string_view key_path) const {
    const std::optional<std::string> key = normalise_key(key_path);
    if (!key) return false;
    if (key->find('\\') == std::string::npos) return true;  // a root always exists
    if (keys_.count(*key) != 0) return true;
    // A parent of a named key exists too.
    const std::string prefix = *key + "\\";
    // Keys are sorted, so the first key not less than "x\" is a descendant exactly when it starts
    // with "x\". For example, with only "hkey_users\a\b\c" stored, has_key("HKEY_USERS\A\B") is
    // true.
    const auto it = keys_.lower_bound(prefix);
    return it != keys_.end() && it->first.starts_with(prefix);
}

const RegValue* Registry::find(std::string_view key_path, std::string_view name) const {
    const std::optional<std::string> key = normalise_key(key_path);
    if (!key) return nullptr;
    const auto k = keys_.find(*key);
    if (k == keys_.end()) return nullptr;
    // The name is lower-cased to match how parse stored it.
    const auto v = k->second.find(ascii_lower(name));
    return v == k->second.end() ? nullptr : &v->second;
}

std::string reg_key_path(RegRoot root, std::string_view subkey) {
    std::string path;
    for (const auto& entry : kRoots) {
        if (entry.first == root) path = entry.second;
    }
    if (!subkey.empty()) {
        path += '\\';
        path += subkey;
    }
    return path;
}

RegKey::RegKey(std::shared_ptr<const Registry> registry, std::string path)
    : registry_(std::move(registry)), path_(std::move(path)) {}

// Each call reads and parses the file again. ENOENT maps to file_not_found, EFBIG to invalid_data,
// and any other failure, including a non-regular file's EINVAL, to access_denied.
RegOpenResult reg_open_key(RegRoot root, std::string_view subkey, const std::string& file) {
    const std::string path = file.empty() ? Registry::default_path() : file;
    FileText text = read_registry_file(path);
    RegOpenResult result;
    if (text.err != 0) {
        result.status = text.err == ENOENT  ? RegStatus::file_not_found
                        : text.err == EFBIG ? RegStatus::invalid_data
                                            : RegStatus::access_denied;
        result.message = "registry file " + text.reason;
        return result;
    }
    try {
        return reg_open_key(std::make_shared<const Registry>(Registry::parse(text.text, path)),
                            root, subkey);
    } catch (const RegistryError& e) {
        result.status = RegStatus::invalid_data;
        result.message = std::string("malformed registry file ") + e.what();
        return result;
    }
}

RegOpenResult reg_open_key(std::shared_ptr<const Registry> registry, RegRoot root,
                           std::string_view subkey) {
    RegOpenResult result;
    std::string path = reg_key_path(root, subkey);
    if (!registry->has_key(path)) {
        result.status = RegStatus::file_not_found;
        result.message = "registry key " + path + " not found";
        return result;
    }
    // The key shares ownership of the registry, so the registry lives as long as any key opened on
    // it.
    result.key.emplace(std::move(registry), std::move(path));
    return result;
}

RegQueryResult reg_query_value(const RegKey& key, std::string_view name,
                               std::span<std::uint8_t> buffer) {
    RegQueryResult result;
    const RegValue* value = key.registry().find(key.path(), name);
    if (value == nullptr) {
        result.status = RegStatus::file_not_found;
        return result;
    }
    result.type = value->type;
    result.size = static_cast<std::uint32_t>(value->data.size());
    // With a null buffer, only the type and size are reported. A buffer that is too small gives
    // more_data with both still set, so the caller can retry with a buffer of that size.
    if (buffer.data() == nullptr) return result;
    if (buffer.size() < value->data.size()) {
        result.status = RegStatus::more_data;
        return result;
    }
    std::memcpy(buffer.data(), value->data.data(), value->data.size());
    return result;
}

RegStringRead reg_read_string_value(RegRoot root, std::string_view subkey, std::string_view name,
                                    const std::string& file, std::size_t max_bytes) {
    RegStringRead result;
    const RegOpenResult open = reg_open_key(root, subkey, file);
    if (!open.key) {
        result.message = open.message;
        return result;
    }
    const RegValue* value = open.key->registry().find(open.key->path(), name);
    if (value == nullptr) {
        result.outcome = RegStringRead::no_value;
        return result;
    }
    result.type = value->type;
    // The size includes the trailing NUL, and it is checked before the type. With max_bytes 3,
    // "abc" (4 bytes) is too_long, and an oversized dword is too_long rather than not_string.
    if (value->data.size() > max_bytes) {
        result.outcome = RegStringRead::too_long;
    } else if (value->type != RegType::sz && value->type != RegType::expand_sz) {
        result.outcome = RegStringRead::not_string;
    } else {
        result.outcome = RegStringRead::found;
        // parse refuses lines with a NUL, so the first NUL is the terminator that value()
        // appended.
        const auto nul = std::find(value->data.begin(), value->data.end(), std::uint8_t{0});
        result.text.assign(value->data.begin(), nul);
    }
    return result;
}

std::optional<std::string> reg_read_string(RegRoot root, std::string_view subkey,
                                           std::string_view name, const std::string& file,
                                           std::size_t max_bytes) {
    RegStringRead read = reg_read_string_value(root, subkey, name, file, max_bytes);
    // Every outcome other than found, open failures included, collapses to nullopt.
    if (read.outcome != RegStringRead::found) return std::nullopt;
    return std::move(read.text);
}

}  // namespace platform
