// End-to-end: a refusal says why after its own line (the overwrite check's
// directory or standard input, a thread that cannot be started), and no
// message printed during the run lands on the progress line, where a
// terminal or a log taking both streams would show the two run together.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/driver/e2e_reasons_fixture.h"

namespace {

const std::string not_started =
    "The system lets this process start no more threads (Resource temporarily unavailable): a "
    "limit on threads or memory is reached; -t sets fewer threads.\n";

// The shim's limit on threads running at once. A start that fails ends the
// process without joining the threads already started, which
// ThreadSanitizer would report as leaked.
std::vector<std::string> thread_limit_env(int limit)
{
    std::vector<std::string> env = e2e_fail_env("threads=" + std::to_string(limit));
    const char *tsan = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":report_thread_leaks=0");
    return env;
}

class E2eRefusals : public E2eSeries {};

// Every way the check cannot be made: a directory missing, a path through a
// regular file, a directory the user may not list (named as given, "." for
// a bare name), and standard input ended or closed before the answer.
TEST_F(E2eRefusals, OverwriteCheckNamesItsCause)
{
    const std::string plain = dir.file("plain"), locked = dir.file("locked");
    const std::string existing = dir.file("existing.mrc");
    write_text_file(plain, old_output);
    write_text_file(existing, old_output);
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    // Searchable, not listable, by its owner and by the other user alike.
    ASSERT_EQ(chmod(locked.c_str(), 0311), 0);
    const std::string scripts = "; in scripts, -f answers the question.\n";
    const struct {
        const char *what;
        std::string output;
        std::string cwd;
        std::string answer;
        bool close_stdin;
        std::string cause;
    } cases[] = {
        {"directory missing", dir.file("gone/vol.mrc"), "", "", false,
         dir.file("gone/") + ": No such file or directory.\n"},
        {"path through a file", plain + "/vol.mrc", "", "", false, plain + "/: Not a directory.\n"},
        {"directory not listable", locked + "/vol.mrc", "", "", false, locked + "/: Permission denied.\n"},
        {"working directory not listable", "vol.mrc", locked, "", false, ".: Permission denied.\n"},
        {"input ended before an answer", existing, "", "", false,
         existing + ": the file exists, and standard input ended before an answer" + scripts},
        {"input ended after no", existing, "", "no", false,
         existing + ": the file exists, and standard input ended before a new name" + scripts},
        {"input ended at the name prompt", existing, "", "n\n", false,
         existing + ": the file exists, and standard input ended before a new name" + scripts},
        {"input closed", existing, "", "", true,
         existing + ": the file exists, and standard input is closed" + scripts},
    };
    const std::set<std::string> before = e2e_listing(dir.path);
    for (const auto &c : cases) {
        run_options_t options;
        options.uid = other_uid, options.gid = other_gid;
        if (geteuid() != 0)
            options.uid = options.gid = -1;
        options.cwd = c.cwd;
        options.stdin_text = c.answer;
        options.close_stdin = c.close_stdin;
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(c.output, {"-v", "0"}), options);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "Overwriting check could not be performed!\n" + c.cause) << c.what;
        EXPECT_EQ(read_whole_file(existing), old_output) << c.what;
        EXPECT_EQ(e2e_listing(dir.path), before) << c.what;
    }
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// A limit on threads met by the I/O threads or by a worker: the line of the
// failure, then the system's reason; the old output stays and nothing is
// left beside it. The same for the threads' locks that cannot be made
// before any thread starts; the records the set-up took for the threads are
// let go again, which the leak check of a sanitizer build sees.
TEST_F(E2eRefusals, ThreadStartFailureNamesItsCause)
{
    const std::string out = dir.file("vol.mrc");
    const struct {
        const char *what;
        std::vector<std::string> env;  // the shim's modes
        std::string err;
    } cases[] = {
        {"1 thread at once", thread_limit_env(1), "Creation of I/O threads failed!\n" + not_started},
        {"2 threads at once", thread_limit_env(2), "Worker 0 creation failed!\n" + not_started},
        {"5 threads at once", thread_limit_env(5), "Worker 3 creation failed!\n" + not_started},
        {"no condition variable", e2e_fail_env("condinit"),
         "Mutexes/condition variables could not be initialized.\n"},
    };
    for (const auto &c : cases) {
        write_text_file(out, old_output);
        const std::set<std::string> before = e2e_listing(dir.path);
        run_options_t options;
        options.env = c.env;
        const run_result_t r =
            run_binary_with(KYVANE_BINARY, args(out, {"-f", "-t", "4", "-v", "0"}), options);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(read_whole_file(out), old_output) << c.what;
        EXPECT_EQ(e2e_listing(dir.path), before) << c.what;
    }
}

// Standard output and error in one log, as on a terminal. The progress line
// is open from the information block on; whatever is printed while it is
// open must end it first, and a line is never ended twice.
TEST_F(E2eRefusals, MessagesDuringTheRunStartOnTheirOwnLine)
{
    const std::string out = dir.file("vol.mrc");
    // A header minimum above the data leaves values without a logarithm,
    // which a worker meets at its first item.
    const std::string stale = dir.file("stale.mrc");
    e2e_write_series(series, stale, dir.file("stale.tlt"));
    set_header_min(stale, 1.0f);
    const std::string failed = "Reconstruction unsuccessful!";
    const struct {
        const char *what;
        std::vector<std::string> extra;
        std::string input;  // the tilt series when not the usual one
        std::vector<std::string> env;  // the shim's modes
        int status;
        std::vector<std::string> lines;  // each a whole line of the log
    } cases[] = {
        {"write fails mid-run", {"-v", "1"}, "", e2e_fail_env("write=ENOSPC@2"), 1,
         {out + ": Cannot write image.", failed}},
        {"write fails, worker times", {"-v", "3"}, "", e2e_fail_env("write=ENOSPC@2"), 1,
         {out + ": Cannot write image.", "Worker 0 times (in sec.):", failed}},
        {"read fails mid-run", {"-v", "1"}, "", e2e_fail_env("pread=EIO@3"), 1,
         {ts + ": Cannot read image.", failed}},
        {"a worker meets no logarithm", {"-v", "1", "-L"}, stale, {}, 1, {failed}},
        {"a worker cannot start", {"-v", "1"}, "", thread_limit_env(3), 1, {"Worker 1 creation failed!"}},
        {"the last bytes are lost", {"-v", "1"}, "", e2e_fail_env("tail=ENOSPC"), 1,
         {out + ": Cannot write image."}},
        {"success", {"-v", "3"}, "", {}, 0, {"Reconstruction successful!"}},
    };
    for (const auto &c : cases) {
        write_text_file(out, old_output);
        run_options_t options;
        options.one_log = true;
        options.env = c.env;
        std::vector<std::string> extra = {"-f", "-t", "2", "-b", "4,1"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out, extra, c.input), options);
        const std::string &log = r.out;
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << log;
        ASSERT_NE(log.find("% completed"), std::string::npos) << c.what << "\n" << log;
        for (const std::string &line : c.lines)
            EXPECT_NE(("\n" + log).find("\n" + line + "\n"), std::string::npos)
                << c.what << ": " << line << "\n" << log;
        // Nothing follows the carriage return that ends a progress line but
        // another progress line or the newline that ends it.
        std::stringstream in(log);
        for (std::string line; std::getline(in, line);) {
            const size_t cr = line.rfind('\r');
            if (cr != std::string::npos) {
                EXPECT_EQ(line.substr(cr + 1), "") << c.what << ": printed on the progress line\n" << log;
            }
        }
        EXPECT_EQ(log.find("\r\n\n"), std::string::npos) << c.what << ": the line ended twice\n" << log;
    }
}

}  // namespace
