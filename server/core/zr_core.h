#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "server/core/process_list.h"
#include "server/core/sound_thread.h"
#include "server/core/zr_core_base.h"

// The platform services a core works with. The core shares ownership, so tests keep their
// fakes (a FakeClock to move the time, FakeProcesses to script the machine) and the server
// passes the real ones from `system_core_services`.
struct core_services {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Processes> processes;
    std::shared_ptr<platform::ToneOutput> tones;
};

// The machine's clock, its /proc process listing and its tone output: the sound helper that
// `registry_file` names, else the PC speaker, else silence (make_system_tone_output), which
// reports through `report_sound`, once, why melodies cannot sound.
core_services system_core_services(const std::string& registry_file,
                                   std::function<void(const std::string&)> report_sound);

// The first day of the next day, week (Monday), month and year period after `today`.
struct period_boundaries {
    boost::gregorian::date day;
    boost::gregorian::date week;
    boost::gregorian::date month;
    boost::gregorian::date year;
};
period_boundaries boundaries_after(boost::gregorian::date today);

// Property values are held scrambled with a one-byte running key. The start byte is fixed and
// ours; a value stored under another start byte unscrambles to other bytes.
inline constexpr std::uint8_t property_scramble_start = 0x5A;

// Scrambles a plain property value; the length does not change.
std::string scramble_property(std::string_view plain);
// Recovers the plain value from its held form.
std::string unscramble_property(std::string_view held);

// Format version of the core block that `save` writes.
inline constexpr std::int32_t core_block_version = 5;

// The server's core: programs, rules, groups, users, properties, history and the state of the
// main cycle. One object, created at start-up and reached through `g_core`; every call is made
// with `g_mutex` held, and every member is guarded by it.
class zr_core : public zr_core_base {
  public:
    // A fresh core: empty maps, an empty program group 0, counters at 16, the period boundaries
    // computed from the clock's date, current user 0.
    explicit zr_core(core_services services);
    ~zr_core() override;

    zr_core(const zr_core&) = delete;
    zr_core& operator=(const zr_core&) = delete;

  private:
    // Declared first so that it outlives every member that may use the services.
    core_services services_;

  public:
    void reevaluate_rules() override;
    void account_time() override;
    void close_forbidden_programs(bool change_waiting = false) override;
    std::uint64_t note_forbidden_programs() override;
    void drop_forbidden_note(std::uint64_t number) override;
    bool kill_message_pending() override;
    void write_left_out_counts() override;
    void scan_processes() override;

    program_map_type get_all_programs() override;
    std::int32_t get_programs_count() override;
    program& find_program(std::int32_t id) override;
    void set_program(std::int32_t id, const program& p) override;
    void restore_program(std::int32_t id, const program& p) override;
    void delete_program(std::int32_t id) override;
    std::int32_t add_program(const program& p) override;
    std::int32_t add_rule(const rule& r) override;
    void delete_rule(std::int32_t id) override;
    void set_rule(std::int32_t id, const rule& r) override;
    void set_subrule(std::int32_t rule_id, std::int32_t subrule_id,
                     const subrule_link& link) override;
    void add_subrule(std::int32_t rule_id, const subrule_link& link) override;
    void delete_subrule(std::int32_t rule_id, std::int32_t subrule_id) override;

    std::int32_t add_program_group(std::int32_t parent, const program_group& g) override;
    void move_program_to_group(std::int32_t from, std::int32_t to,
                               std::int32_t program_id) override;
    void move_program_group_to_group(std::int32_t from, std::int32_t to,
                                     std::int32_t group_id) override;
    void add_program_to_group(std::int32_t group_id, std::int32_t program_id) override;
    void delete_program_from_group(std::int32_t group_id, std::int32_t program_id) override;
    void delete_program_group(std::int32_t group_id) override;
    program_group_map_type::iterator find_program_group(std::int32_t group_id) override;
    void set_program_group(std::int32_t group_id, const program_group& g) override;

    std::int32_t add_locker_group(std::int32_t parent, const locker_group& g) override;
    void delete_locker_group(std::int32_t group_id) override;
    void move_locker_to_group(std::int32_t from, std::int32_t to, std::int32_t rule_id) override;
    void move_locker_group_to_group(std::int32_t from, std::int32_t to,
                                    std::int32_t group_id) override;
    void add_locker_to_group(std::int32_t group_id, std::int32_t rule_id) override;
    void delete_locker_from_group(std::int32_t group_id, std::int32_t rule_id) override;
    locker_group_map_type::iterator find_locker_group(std::int32_t group_id) override;
    void set_locker_group(std::int32_t group_id, const locker_group& g) override;

    std::string get_property(const std::string& key, const std::string& default_value) override;
    void set_property(const std::string& key, const std::string& value) override;
    property_map_type& properties() override;
    user_map_type& users() override;
    void set_users(const user_map_type& table) override;
    std::int32_t current_user() override;
    void set_current_user(std::int32_t id) override;

    void roll_periods() override;
    void play_sound(const std::string& melody) override;
    void save(mstream& stream) override;
    void load(mstream& stream) override;

    // The services the core was built with.
    const core_services& services() const { return services_; }
    // "Now" from the core's clock: local time in whole seconds.
    boost::posix_time::ptime now() const { return services_.clock->now(); }

    // --- state that the implementation adds (guarded by g_mutex) ----------------------------

    program_map_type program_map;  // the controlled programs
    user_map_type user_map;        // the users; 0 is the all-users pseudo user

    // --- enforcement: process scan, accounting, warnings ---

    process_list processes;  // the running processes
    // The paths found as copies that a program keeps beyond its first: enough for every copy a
    // family makes, while a user who starts copies under ever new names cannot grow the
    // program, its log or the database without bound.
    static constexpr std::size_t max_copy_paths = 64;

    sound_player sound;  // the melody now playing, if any

    // Plays the warning that the main rule's time left calls for, once per run-down.
    void warn_time_left();

    // Takes every program's identity anew where that is safe, once the database is loaded.
    void take_identities_at_start() override;

    // The processes whose file was still being read when they were looked at for copies: each
    // is looked at again at every pass until its file is known, and is neither charged nor
    // ended meanwhile unless it is held to a program (see `copy_check::held`).
    const std::set<pid_t>& undecided_copies() const { return undecided_copies_; }

  private:
    // --- identity and log-line state of the process scan ---

    // The reads of programs' files under way, by program id: the first path each is for, and
    // the file as it was opened.
    struct identity_read {
        std::string path;
        checksum_reader::ticket ticket = 0;
        platform::FileIdentity file;
        bool keep = false;  // a file that cannot be read leaves the program the identity it has
        // Where the administrator's word takes a file at a path others can change: what the log
        // says of the file taken (its owner) and of the one it replaces (none where the
        // program had no identity).
        struct on_word {
            std::optional<uid_t> owner;
            std::optional<std::pair<std::uint32_t, std::uint32_t>> replaced;  // size, checksum
        };
        std::optional<on_word> word;
    };
    std::map<std::int32_t, identity_read> identity_reads;
    // Programs seen at their first path with a file whose checksum is being read, with the pid.
    std::map<std::int32_t, pid_t> identity_checks;
    // The file each program was last known by, or failed to be read at its path: a process at
    // the first path that runs it, or the same file at the path, needs no new look.
    std::map<std::int32_t, platform::FileIdentity> known_files;
    // The file at a program's first path that was not taken, as others can change the path.
    std::map<std::int32_t, platform::FileIdentity> refused_files;
    // The programs without a known file that wait for the administrator's word, as others can
    // change their path: each is logged once, until it is added or saved again.
    std::set<std::int32_t> waiting_programs;
    // When programs without a known file next look at their path.
    boost::posix_time::ptime next_file_look;

    // The lines about one program that its processes cause as often as they start or end,
    // which whoever may run a copy can make as often as they like. Each kind is written at most
    // once a second for one program, with a count of those left out (`program_line`).
    enum class line_kind {
        found_copy,       // "Found copy of G at P"
        runned,           // "Program G runned"
        closed,           // "Program G closed"
        trying_close,     // "Trying close program G..."
        close_done,       // "Trying close program G... done"
        close_cancelled,  // "Trying close program G... cancelled"
        could_not_end,    // "Could not end program G at P; trying again"
        file_refused,     // "Program G runs at P with another file than ..."
    };
    struct line_limit {
        boost::posix_time::ptime last;  // when the latest line of the kind was written
        std::string text;               // that line, without its count
        bool timed = false;             // that line carries the time prefix
        std::size_t left_out = 0;       // lines of the kind since, not written
    };
    std::map<std::pair<std::int32_t, line_kind>, line_limit> program_lines;
    // The programs whose processes are being closed, by id, with the name they had when it
    // began: "Trying close program" is written when a program's closing begins and when it ends.
    std::map<std::int32_t, std::string> closing_programs;
    // See undecided_copies().
    std::set<pid_t> undecided_copies_;

    // Takes the program's size and checksum from the file at its first path, wherever that
    // lies: at once for a small file, else once its read is done (`take_identities`). Where
    // `keep_meanwhile`, the program keeps the identity it had until then, and where the file
    // cannot be read; else it has none meanwhile. `quiet`: a file that cannot be opened is not
    // logged. `word`: the administrator's word (an add, a save) takes the file, in place of the
    // one it gives; where others can change the path, the log names the file taken (its owner
    // is filled in here) beside that one.
    void take_identity(std::int32_t id, program& p, bool keep_meanwhile, bool quiet,
                       std::optional<identity_read::on_word> word = std::nullopt);
    // Logs, once until the program is added or saved again, that it waits for the
    // administrator's word to take the file at its first path; `older`: its checksum, of an
    // older method, is not taken anew there.
    void wait_for_administrator(std::int32_t id, const program& p, bool older = false);
    // Logs the file that the administrator's word took at a path others can change, whose read
    // `done` gave its checksum, beside the one it replaces.
    void log_taken_on_word(const program& p, const identity_read& read,
                           const checksum_reader::result& done);
    // Gives the program the identity of `file` (`checksum` empty: unreadable), and logs and
    // looks for copies anew when it changed. `sample`: the digest of the file's sampled blocks,
    // of the same bytes as the checksum, which the program keeps with it.
    // `logged`: the change is logged already.
    void apply_identity(std::int32_t id, program& p, const platform::FileIdentity& file,
                        std::optional<std::uint32_t> checksum,
                        std::optional<std::uint32_t> sample = std::nullopt, bool logged = false);
    // Takes the identities whose reads are done, those of programs seen at their first path
    // with another file, and those of programs whose file has appeared where only the server's
    // own user can have put it.
    void take_identities();
    // Looks at a process at a program's first path: where it runs another file than the one
    // the program is known by, and only the server's own user can change that path, the
    // program takes that file's identity. True while the checksum it needs is being read.
    bool check_program_file(process_entry& entry);
    // Logs, once for each file, that the program runs at its first path with a file that is not
    // taken since others can change that path.
    void refuse_file(std::int32_t id, const program& p, const process_entry& entry);
    // Whether the entry's process runs or maps a copy of the file of `p` (program `id`) and is
    // not `p`'s by a path of its files already: one of its files has the same size and checksum,
    // both known on both sides (`copy_path` then points to that file's path in the entry);
    // undecided while such a file is being read, and held where that read is under way after
    // the file's sampled blocks agreed with the program's, or has lasted for over a second:
    // the process is then held to the program's rule until the read decides.
    enum class copy_check { no, yes, undecided, held };
    copy_check is_copy_of(const process_entry& entry, std::int32_t id, const program& p,
                          const std::string** copy_path);
    // Whether `file`, run or mapped by the process `pid` and of the size of program `id`'s file,
    // holds the bytes whose checksum is `checksum` (the program's, now or as a note has it): its
    // sampled blocks are compared first where the program holds them for that size and checksum,
    // then every byte; a file that differs at the blocks is never read whole. Undecided while
    // either is being read; held as file_crc says.
    copy_check holds_bytes_of(pid_t pid, const platform::FileIdentity& file, std::int32_t id,
                              std::uint32_t checksum);
    // The blocks that program `id` holds for a file of `size` bytes with `checksum` (see
    // program::blocks); none where it holds none for them.
    const program::sampled_blocks* held_blocks_of(std::int32_t id, std::uint64_t size,
                                                  std::uint32_t checksum) const;
    // The checksum of `file`, run or mapped by the process `pid`, compared first at the blocks
    // `held` where there are any: a file that differs there is no copy, and is not read whole.
    file_checksum checksum_against(pid_t pid, const platform::FileIdentity& file,
                                   const program::sampled_blocks* held);
    // Notes the entry as a copy of every program of which it is one (once), keeps the copy's
    // path among theirs where that path may name a program, and reports each. True when it is
    // undecided for some program: it is to be looked at again at the next pass.
    bool adopt_copies(process_entry& entry);
    // Adds a copy's path to the program's paths, making room where it keeps max_copy_paths.
    void keep_copy_path(program& p, const std::string& path);
    // Writes a line of `kind` about the program `id`, or counts it when one of the kind was
    // written in the last second; `timed` lines carry the time prefix.
    void program_line(std::int32_t id, line_kind kind, const std::string& text, bool timed);
    // Writes the counts of the lines left out once their second is over and no line of their
    // kind came to carry them (last in a pass), or, with `all`, every count (at the stop); with
    // `only`, those of that program alone (before it is deleted).
    void flush_program_lines(bool all, std::optional<std::int32_t> only = std::nullopt);
    // True when a process runs from one of the paths that name the program or runs a copy of
    // its file.
    bool program_runs(std::int32_t id, const program& p) const;
    // Calls `visit` with every process of the program: those at the paths that name it, and
    // its copies.
    template <class Visit>
    void for_each_process_of(std::int32_t id, const program& p, Visit&& visit);
    // Calls `visit` with every process that may be the noted program `id` as it was before a
    // change (`runs_as_noted` decides): those at the paths that named it then, those of the
    // program as it is now, and, where its file is not the one it has now or it was deleted,
    // every process.
    template <class Visit>
    void for_each_process_noted(std::int32_t id, const noted_program& before, Visit&& visit);
    // True when a process runs the noted program `id` as it was before a change.
    bool noted_program_runs(std::int32_t id, const noted_program& before);
    // True when the note's rules, as evaluated for the current user at the latest pass, block
    // the noted program's rule of before the change.
    bool was_forbidden_before(const forbidden_note& note, const noted_program& before) const;
    // True when the entry's process is the noted program as it was: one of the files it runs or
    // maps is at a path that named the program then, or is its file as it was then.
    bool runs_as_noted(std::int32_t id, const noted_program& before, const process_entry& entry);
    // True when the program's rule blocks the current user.
    bool is_forbidden(const program& p) const;
    // Marks every rule and evaluates all of them for the current user at `t`; the rules of the
    // notes held too.
    void mark_and_evaluate(boost::posix_time::ptime t);
    // Computes every rule's time left at `t`.
    void compute_all_time_left(boost::posix_time::ptime t);
    // Resets used times whose period ended by `today` (the notes' rules too) and moves the
    // boundaries on; returns whether anything was reset.
    bool roll_over(boost::gregorian::date today);

    // Takes the next id from a counter, skipping ids that `in_use` reports, and advances the
    // counter past it. The counter is normally above every id in use, but an entry stored
    // under a chosen id (set_program) may occupy it, and an add must never hand out a taken
    // id. Throws std::runtime_error when the id space is exhausted (INT32_MAX is never used).
    template <class InUse>
    static std::int32_t take_id(std::int32_t& counter, InUse in_use) {
        constexpr std::int32_t last = std::numeric_limits<std::int32_t>::max();
        while (counter < last && in_use(counter)) ++counter;
        if (counter == last) throw std::runtime_error("no free id left");
        return counter++;
    }

    // Resolves the links of one rule against the rule map.
    void resolve_links(rule& r);

    // The entry of the root group of each kind, created empty when missing.
    program_group& program_root();
    locker_group& locker_root();
};
