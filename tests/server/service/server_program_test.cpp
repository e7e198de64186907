// The server program as a process on a temporary installation: first start, loading, the final
// save on SIGTERM, files that must not be touched, damaged files, registry and socket failures,
// the log and the default login file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/installation.h"
#include "protocol_client.h"
#include "server/service/database_file.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the file exists; the first pass writes the database within 100 ms of the start.
bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    // The deadline comes from steady_clock, so a change of the wall clock cannot stretch or cut
    // the wait. Unlike `eventually`, there is no last check after the deadline, so a file that
    // appears just as time runs out still gives false.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// An absent key reads as "<missing>", so a test can tell a property that was never stored from one
// stored as empty text.
std::string property(zr_core& core, const std::string& key) {
    return core.get_property(key, "<missing>");
}

// With no database in the installation the server takes the first-run path. The test waits for the
// database file before the stop, so the exit code and the saved contents are both checked against
// a file that exists.
TEST(ServerProgram, FirstStartCreatesTheDefaultDatabaseAndSavesOnStop) {
    temp_installation installation;
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    ASSERT_TRUE(wait_for_file(installation.database_path()));
    EXPECT_EQ(server.stop(), 0);

    // The start-up lines carry no time prefix.
    EXPECT_EQ(installation.read_log(),
              "Database not found. Creating...\nDefault administrator "
              "login made at " +
                  installation.default_login_path() + "\n");

    const std::string bytes = temp_installation::read_file(installation.database_path());
    // Checking the size first stops the test with a clear failure before the eight-byte prefix is
    // compared on a shorter file.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    // The mode must be exactly 0600, owner read and write only; masking st_mode with 0777 drops
    // the file-type bits before the comparison.
    struct stat info {};
    ASSERT_EQ(::stat(installation.database_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A leftover ".new" file would mean a save's write-and-rename had not been finished.
    EXPECT_FALSE(fs::exists(installation.database_path() + ".new"));

    // The map is sorted by key, so begin and rbegin give the lowest and highest rule keys: ten
    // default rules numbered 16 to 25, and one user at key 0.
    auto core = load_database_file(installation.database_path());
    ASSERT_EQ(core->rule_map.size(), 10u);
    EXPECT_EQ(core->rule_map.begin()->first, 16);
    EXPECT_EQ(core->rule_map.rbegin()->first, 25);
    ASSERT_EQ(core->user_map.size(), 1u);
    EXPECT_EQ(core->user_map.at(0).name(), "All users pseudo user");
    EXPECT_EQ(property(*core, "first_run"), "y");
    // The tips and help paths are the installation directory with a trailing slash, while log.path
    // is the full path of the log file.
    EXPECT_EQ(property(*core, "tips.path"), installation.dir() + "/");
    EXPECT_EQ(property(*core, "help.path"), installation.dir() + "/");
    EXPECT_EQ(property(*core, "log.path"), installation.log_path());
    EXPECT_EQ(property(*core, "sounds"), "<None>,Alarm,Alarm2,Siren,Phone");
}

// The database is written before the server starts, so the server loads it. On load the server
// rewrites log.path and sounds, while "kept" and first_run keep their stored values.
TEST(ServerProgram, ExistingDatabaseIsLoadedAndThePublishedPathsRewritten) {
    temp_installation installation;
    {
        auto core = make_test_core();
        core->set_property("log.path", "/somewhere/else");
        core->set_property("sounds", "x");
        core->set_property("kept", "as it was");
        core->set_property("first_run", "n");
        // The one added rule gets key 16, the same first key as in the default database; the
        // at(16) lookup after the stop relies on this.
        core->add_rule(rule("Only rule"));
        installation.write_database(encode_database(*core));
    }
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    EXPECT_EQ(server.stop(), 0);

    // The exact text shows that this path logs neither the creation message nor the default-login
    // message.
    EXPECT_EQ(installation.read_log(), "Loading database...\nDatabase loaded.\n");
    auto core = load_database_file(installation.database_path());
    ASSERT_EQ(core->rule_map.size(), 1u);
    EXPECT_EQ(core->rule_map.at(16)->name, "Only rule");
    EXPECT_EQ(property(*core, "kept"), "as it was");
    EXPECT_EQ(property(*core, "log.path"), installation.log_path());
    EXPECT_EQ(property(*core, "sounds"), "<None>,Alarm,Alarm2,Siren,Phone");
    EXPECT_EQ(property(*core, "first_run"), "n");
    EXPECT_FALSE(fs::exists(installation.default_login_path())) << "made only for a first run";
}

// Two sets in a row, expecting the second value, show that the file holds the last change and not
// an earlier save. The client's block ends before the stop, so its connection is closed first.
TEST(ServerProgram, ChangeMadeJustBeforeSigtermIsOnDisk) {
    running_server server(std::make_pair(std::string("admin"), std::string("start-pass")));
    {
        protocol_client client(server.port());
        ASSERT_TRUE(client.login("admin", "start-pass"));
        ASSERT_EQ(client.call("set property", std::string("test.value"), std::string("41")), 0);
        ASSERT_EQ(client.call("set property", std::string("test.value"), std::string("42")), 0);
    }
    EXPECT_EQ(server.stop(), 0);
    auto core = load_database_file(server.installation().database_path());
    EXPECT_EQ(property(*core, "test.value"), "42");
}

// Each pass starts a fresh installation and server, so the stored "signal" property can only come
// from that pass. child().stop sends the chosen signal in place of the default SIGTERM.
TEST(ServerProgram, EveryStopSignalEndsWithAFinalSaveAndExitCodeZero) {
    // SIGTERM, SIGINT and SIGHUP are the stop control, SIGPWR the shutdown control.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPWR}) {
        SCOPED_TRACE(signal_number);
        running_server server(std::make_pair(std::string("admin"), std::string("pw")));
        {
            protocol_client client(server.port());
            ASSERT_TRUE(client.login("admin", "pw"));
            ASSERT_EQ(
                client.call("set property", std::string("signal"), std::to_string(signal_number)),
                0);
        }
        EXPECT_EQ(server.child().stop(signal_number), 0);
        auto core = load_database_file(server.installation().database_path());
        EXPECT_EQ(property(*core, "signal"), std::to_string(signal_number));
    }
}

// Each case puts something other than a regular file at the database path. The server must exit
// with 1 without following, replacing or moving that entry.
TEST(ServerProgram, DatabaseThatCannotBeOpenedIsLeftUntouched) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"symbolic link",
         [](const std::string& path, const std::string& elsewhere) {
             fs::create_symlink(elsewhere, path);
         }},
        {"folder", [](const std::string& path, const std::string&) { fs::create_directory(path); }},
        {"fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_installation installation;
        const std::string elsewhere = installation.dir() + "/real.db";
        // After the run the target's text is checked, which shows the link was never followed for
        // writing.
        const std::string original = "administrator's bytes";
        { std::ofstream(elsewhere) << original; }
        c.make(installation.database_path(), elsewhere);
        // symlink_status looks at the entry itself and not at a link's target, so a link replaced
        // by a file would show up as a changed type.
        const auto before = fs::symlink_status(installation.database_path()).type();

        server_child server(installation);
        EXPECT_EQ(server.wait_exit(10s), 1);
        EXPECT_NE(server.err().find("Error found: Can't open database"), std::string::npos)
            << server.err();
        EXPECT_NE(installation.read_log().find("Database not opened"), std::string::npos);
        EXPECT_EQ(fs::symlink_status(installation.database_path()).type(), before);
        EXPECT_EQ(temp_installation::read_file(elsewhere), original);
        // Only the blocking entry and the lock file are left in Data: no database was created and
        // nothing was moved aside. The lock file is made before the database is opened.
        EXPECT_EQ(temp_installation::list(installation.dir() + "/Data"),
                  (std::vector<std::string>{"pladorn.db", "pladorn.lock"}));
    }
}

TEST(ServerProgram, NewDatabaseThatCannotBeCreatedEndsTheStart) {
    temp_installation installation;
    // fs::remove takes the Data folder away, leaving the server no folder for a new database file.
    // The start then ends with code 1 and a creation error on stderr and in the log.
    fs::remove(installation.dir() + "/Data");
    server_child server(installation);
    EXPECT_EQ(server.wait_exit(10s), 1);
    EXPECT_NE(server.err().find("Error found: Can't create database"), std::string::npos)
        << server.err();
    EXPECT_NE(installation.read_log().find("Database cannot be created: "), std::string::npos);
}

// The valid image comes from a core with one property. Each damaged image must be moved aside,
// byte for byte, under a name starting with "pladorn.db.damaged-", and a new first-run database
// must be created in its place.
TEST(ServerProgram, DamagedDatabaseIsKeptAsideAndANewOneStarted) {
    std::vector<std::uint8_t> valid;
    {
        auto core = make_test_core();
        core->set_property("some", "value");
        valid = encode_database(*core);
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The cut-short case keeps the first half of the valid image by integer division; for example,
    // a 301-byte image would give 150 bytes.
    const Case cases[] = {
        {"empty file", {}},
        {"cut short", std::vector<std::uint8_t>(valid.begin(), valid.begin() + valid.size() / 2)},
        {"garbage", std::vector<std::uint8_t>(300, 0xA5)},
        {"huge string length", {3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_installation installation;
        installation.write_database(c.bytes);
        server_child server(installation);
        ASSERT_TRUE(server.wait_ready()) << server.err();
        ASSERT_TRUE(wait_for_file(installation.database_path()));
        EXPECT_EQ(server.stop(), 0);

        // The new database starts a first run, for which the server makes a default login.
        const std::vector<std::string> names =
            temp_installation::list(installation.dir() + "/Data");
        // list() sorts names in byte order, so the positions are fixed. "default-login" comes
        // first. "pladorn.db" sorts before its longer ".damaged-" variant, which is a prefix
        // match. Both sort before "pladorn.lock", because 'd' precedes 'l'.
        ASSERT_EQ(names.size(), 4u);
        EXPECT_EQ(names[0], "default-login");
        EXPECT_EQ(names[1], "pladorn.db");
        // rfind with start 0 is a starts-with test; the rest of the moved-aside name is not
        // checked.
        EXPECT_EQ(names[2].rfind("pladorn.db.damaged-", 0), 0u) << names[2];
        EXPECT_EQ(names[3], "pladorn.lock");
        EXPECT_EQ(temp_installation::read_file(installation.dir() + "/Data/" + names[2]),
                  std::string(c.bytes.begin(), c.bytes.end()));
        const std::string log = installation.read_log();
        EXPECT_NE(log.find("Database damaged ("), std::string::npos) << log;
        EXPECT_NE(log.find("moved aside to " + installation.dir() + "/Data/" + names[2]),
                  std::string::npos)
            << log;
        auto core = load_database_file(installation.database_path());
        EXPECT_EQ(core->rule_map.size(), 10u);
        EXPECT_EQ(property(*core, "first_run"), "y");
    }
}

// The first server holds the installation. A second server, on another port or on the same port,
// must exit with 1 on the lock message and not on a bind failure. That shows the lock is taken
// before the port. The bind message is looked for in stdout, where the port-in-use test also finds
// it.
TEST(ServerProgram, SecondServerOnTheSameInstallationEndsAndTheFirstKeepsSaving) {
    temp_installation installation;
    installation.write_default_login("admin", "pw");
    server_child first(installation);
    ASSERT_TRUE(first.wait_ready()) << first.err();
    ASSERT_TRUE(wait_for_file(installation.database_path()));

    // The same installation on another port, and on the first one's port (the usual case: the
    // installation's service started twice), which must not end as a port in use.
    const struct {
        const char* what;
        std::uint16_t port;
    } cases[] = {{"another port", free_port()}, {"the same port", first.port()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_child second(installation, c.port);
        EXPECT_EQ(second.wait_exit(10s), 1);
        EXPECT_NE(second.err().find("Error found: another server is running on this installation"),
                  std::string::npos)
            << second.err();
        EXPECT_EQ(second.out().find("Can't bind socket"), std::string::npos) << second.out();
    }
    const std::string log = installation.read_log();
    // The refusal line must occur twice, once for each second server. The first server found no
    // database and created one, so a "Loading database..." line could only have come from a second
    // server.
    const std::string refused = "\nError found: another server is running on this installation\n";
    const std::size_t once = log.find(refused);
    ASSERT_NE(once, std::string::npos) << log;
    EXPECT_NE(log.find(refused, once + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("Loading database..."), std::string::npos) << "the second never loaded";

    {
        protocol_client client(first.port());
        ASSERT_TRUE(client.login("admin", "pw"));
        ASSERT_EQ(client.call("set property", std::string("after"), std::string("second")), 0);
    }
    // Saved by the running cycle, not only by the stop.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool saved = false;
    while (!saved && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        saved = property(*load_database_file(installation.database_path()), "after") == "second";
    }
    EXPECT_TRUE(saved);
    EXPECT_EQ(first.stop(), 0);
}

// SIGKILL allows no final save or clean exit; the status 128 + 9 follows wait_exit's rule for a
// killed server. The next server must still start, so whatever the killed one left in Data does
// not block it.
TEST(ServerProgram, KilledServerDoesNotBlockTheNextStart) {
    temp_installation installation;
    {
        server_child killed(installation);
        ASSERT_TRUE(killed.wait_ready()) << killed.err();
        EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
    }
    server_child next(installation);
    ASSERT_TRUE(next.wait_ready()) << next.err();
    EXPECT_EQ(next.stop(), 0);
}

// The lock path is either a folder or a link to a path that does not exist. The server must exit
// with 1 naming the lock path, create no database, and never create the link's target.
TEST(ServerProgram, LockFileThatCannotBeUsedEndsTheStart) {
    for (const bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "symbolic link" : "folder");
        temp_installation installation;
        const std::string lock = installation.dir() + "/Data/pladorn.lock";
        const std::string elsewhere = installation.dir() + "/elsewhere";
        if (as_link)
            fs::create_symlink(elsewhere, lock);
        else
            fs::create_directory(lock);
        server_child server(installation);
        EXPECT_EQ(server.wait_exit(10s), 1);
        EXPECT_NE(server.err().find("Error found: Can't lock the installation (" + lock),
                  std::string::npos)
            << server.err();
        EXPECT_FALSE(fs::exists(installation.database_path()));
        EXPECT_FALSE(fs::exists(elsewhere));
    }
}

// Each registry fault ends the start with 1 and an "Error found: " message before anything is made
// in Data, so Data stays empty. In the over-long case, a slash plus 1100 'a' characters is 1101
// bytes, above 1024.
TEST(ServerProgram, RegistryFailuresExitWithOneAndAMessage) {
    struct Case {
        const char* what;
        std::string registry;  // "-" for no registry file at all
    };
    const Case cases[] = {
        {"no registry file", "-"},
        {"key missing", "[HKEY_LOCAL_MACHINE\\Software\\Other]\n@=\"/tmp\"\n"},
        {"default value missing", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n\"x\"=\"/tmp\"\n"},
        {"number instead of text", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=dword:00000001\n"},
        {"longer than 1024 bytes",
         "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"/" + std::string(1100, 'a') + "\"\n"},
        {"empty text", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"\"\n"},
        {"malformed file", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_installation installation;
        if (c.registry == "-")
            fs::remove(installation.registry_file());
        else
            installation.write_registry(c.registry);
        server_child server(installation);
        EXPECT_EQ(server.wait_exit(10s), 1);
        EXPECT_NE(server.err().find("Error found: "), std::string::npos) << server.err();
        EXPECT_TRUE(temp_installation::list(installation.dir() + "/Data").empty());
    }
}

// The str(2) form stores the directory as text; the server must use it as stored and start
// normally.
TEST(ServerProgram, ExpandableRegistryTextIsUsedAsStored) {
    temp_installation installation;
    installation.write_registry("[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=str(2):\"" +
                                installation.dir() + "\"\n");
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(fs::exists(installation.database_path()));
}

TEST(ServerProgram, PortInUseEndsWithTheSocketMessage) {
    temp_installation installation;
    // A listener on port 0 takes a port the kernel picks, and bound_port reads which one it got.
    // The server is started on that port while the listener holds it, and the listener is closed
    // only after the server has exited.
    int busy = platform::make_listener(0, 1);
    const std::uint16_t port = platform::bound_port(busy);
    server_child server(installation, port);
    EXPECT_EQ(server.wait_exit(10s), 1);
    platform::close_socket(busy);
    // rfind with start 0 requires the bind message to be the first thing on standard output.
    EXPECT_EQ(server.out().rfind("Error found: Can't bind socket (", 0), 0u) << server.out();
    // The installation was locked before the port was tried; no database was made.
    EXPECT_EQ(temp_installation::list(installation.dir() + "/Data"),
              std::vector<std::string>{"pladorn.lock"});
}

// The log path is made a link to another file. The server must run without a log and leave the
// link's target as it was. The second installation has no Logs folder at all, and its server must
// still start and stop with 0.
TEST(ServerProgram, RunsWithoutALogWhenTheLogCannotBeOpened) {
    temp_installation installation;
    const std::string target = installation.dir() + "/elsewhere.log";
    { std::ofstream(target) << "not a log\n"; }
    fs::create_symlink(target, installation.log_path());
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    ASSERT_TRUE(wait_for_file(installation.database_path()));
    EXPECT_EQ(server.stop(), 0);
    // The link is not followed: its target keeps its text.
    EXPECT_EQ(temp_installation::read_file(target), "not a log\n");

    temp_installation without_logs;
    fs::remove(without_logs.dir() + "/Logs");
    server_child second(without_logs);
    ASSERT_TRUE(second.wait_ready()) << second.err();
    EXPECT_EQ(second.stop(), 0);
}

// Modes 0640 and 0644 let the group or others read the file, which must produce a warning naming
// the path; 0600 must not. In every case the login still works, and the password never appears in
// the log.
TEST(ServerProgram, DefaultLoginFileReadableByOthersIsWarnedAboutNeverLogged) {
    struct Case {
        unsigned mode;
        bool warned;
    };
    for (const Case c : {Case{0600, false}, Case{0640, true}, Case{0644, true}}) {
        SCOPED_TRACE(c.mode);
        temp_installation installation;
        installation.write_default_login("admin", "Secret-Value-9", c.mode);
        server_child server(installation);
        ASSERT_TRUE(server.wait_ready()) << server.err();
        {
            protocol_client client(server.port());
            EXPECT_TRUE(client.login("admin", "Secret-Value-9"));
        }
        EXPECT_EQ(server.stop(), 0);
        const std::string log = installation.read_log();
        // The search result is turned into a bool, so one comparison covers both the warned and
        // the unwarned case.
        EXPECT_EQ(log.find("Warning: " + installation.default_login_path()) != std::string::npos,
                  c.warned)
            << log;
        EXPECT_EQ(log.find("Secret-Value-9"), std::string::npos) << log;
    }
}

// An installation staged for a package ships no default login: the server makes it on the
// machine at its first start, where only root can read it, and never replaces one.
TEST(ServerProgram, FirstRunWithoutADefaultLoginMakesOneOnTheMachine) {
    // The installation ships no default login. The first start must make a regular file, not a
    // link, with mode 0600, log and print its path, and never write the password to the log,
    // stdout or stderr.
    temp_installation installation;
    const std::string path = installation.default_login_path();
    std::string made;
    {
        server_child server(installation);
        ASSERT_TRUE(server.wait_ready()) << server.err();
        made = temp_installation::read_file(path);
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Two lines: the build's login name and 24 characters of base64 without '/' and '+'.
        const std::string name = std::string(default_admin_login);
        ASSERT_EQ(made.rfind(name + "\n", 0), 0u) << made;
        // The rest of the file after the name line is the password line with its newline: 24
        // characters plus '\n' gives the 25 checked next.
        const std::string password = made.substr(name.size() + 1);
        ASSERT_EQ(password.size(), 25u) << made;
        EXPECT_EQ(password.back(), '\n');
        // find_first_not_of over letters and digits must return 24, the index of the newline. That
        // proves the first 24 characters are all letters or digits, with no '/' or '+'.
        EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789"),
                  24u)
            << password;
        {
            protocol_client client(server.port());
            // The password is sent without its trailing newline, so the login shows that the
            // file's text matches what the server accepts.
            EXPECT_TRUE(client.login(name, password.substr(0, 24)));
        }
        EXPECT_EQ(server.stop(), 0);
        const std::string log = installation.read_log();
        EXPECT_NE(log.find("\nDefault administrator login made at " + path + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(server.err().find("Default administrator login made at " + path),
                  std::string::npos)
            << server.err();
        for (const std::string& text : {log, server.out(), server.err()})
            EXPECT_EQ(text.find(password.substr(0, 24)), std::string::npos) << text;
        // Data must hold exactly three entries: the login file, the database and the lock.
        EXPECT_EQ(temp_installation::list(installation.dir() + "/Data"),
                  (std::vector<std::string>{"default-login", "pladorn.db", "pladorn.lock"}));
    }
    // Still the first run at the next start: the file is kept as it is.
    server_child again(installation);
    ASSERT_TRUE(again.wait_ready()) << again.err();
    EXPECT_EQ(again.stop(), 0);
    // The second start is still a first run, yet the file is left byte for byte as the first start
    // wrote it.
    EXPECT_EQ(temp_installation::read_file(path), made);
    const std::string log = installation.read_log();
    const std::string line = "Default administrator login made";
    // A search starting one past the first match must fail, which shows the "made" line was logged
    // only once across both starts.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "made once: " << log;
}

// A default login in the way that cannot be used is left as it is; the log says why and what
// to do, and during the first run no login works.
TEST(ServerProgram, UnusableDefaultLoginIsReportedWithTheRemedy) {
    // Each case leaves an unusable entry at the default-login path. The server must still start.
    // During this first run, neither an unauthenticated change nor a login with the default name
    // and an empty password may succeed.
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"empty file", [](const std::string& path) { std::ofstream{path}; }},
        {"folder", [](const std::string& path) { fs::create_directory(path); }},
        {"dangling link", [](const std::string& path) { fs::create_symlink(path + ".x", path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_installation installation;
        const std::string path = installation.default_login_path();
        c.make(path);
        const auto type = fs::symlink_status(path).type();
        server_child server(installation);
        ASSERT_TRUE(server.wait_ready()) << server.err();
        {
            protocol_client client(server.port());
            // A "set property" on a client that never logged in must return 1, a refusal.
            EXPECT_EQ(client.call("set property", std::string("user.username"), std::string("x")),
                      1);
            EXPECT_FALSE(client.login(default_admin_login, ""));
        }
        EXPECT_EQ(server.stop(), 0);
        const std::string log = installation.read_log();
        EXPECT_NE(log.find("Default login not read: " + path), std::string::npos) << log;
        EXPECT_NE(log.find("remove " + path + " and restart the server so that a new one is made"),
                  std::string::npos)
            << log;
        // symlink_status compares the entry itself, so a dangling link that was replaced or
        // followed would show up as a changed type.
        EXPECT_EQ(fs::symlink_status(path).type(), type);
    }
}

}  // namespace
