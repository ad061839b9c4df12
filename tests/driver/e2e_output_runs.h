// How the end-to-end tests of the output road run the program and read its
// answer: the texts that tell which way a run went, a run long enough to be
// interrupted, the options of a run as another user or stopped by the fault
// shim, and the shape of a refusal at the set-up.
#ifndef KYVANE_TESTS_DRIVER_E2E_OUTPUT_RUNS_H
#define KYVANE_TESTS_DRIVER_E2E_OUTPUT_RUNS_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/driver/e2e_util.h"

// The program's own texts that tell which way a run went.
const char *const kInPlaceWarning = "overwritten as the run goes";
const char *const kNotPlaced = "the volume was computed but could not be put in place";
const char *const kInfoBlock = "Output volume will be";
const char *const kSuccess = "Reconstruction successful!";
const char *const kUnseekable =
    "a pipe, FIFO or terminal cannot take a volume, whose header is written last (Illegal seek).\n";

// A run long enough (SIRT, many iterations) for a signal to come while the
// volume is being written.
const std::vector<std::string> kLongRun = {"-S", "-l", "200", "-e", "none", "-b", "4,1", "-v", "0"};

// The lines of a log that hold text (progress lines end in a carriage return).
inline int lines_with(const std::string &log, const std::string &text, const std::string &start)
{
    int count = 0;
    std::string line;
    for (char c : log + "\n") {
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        if (line.find(text) != std::string::npos && line.rfind(start, 0) == 0)
            count++;
        line.clear();
    }
    return count;
}

// The options of a run as uid (the caller when negative).
inline run_options_t as_user(int uid)
{
    run_options_t options;
    if (uid >= 0)
        options.uid = options.gid = uid;
    return options;
}

// The options of a run that calls on_stop at the shim's stop point.
inline run_options_t at_stop(std::function<void(int)> on_stop)
{
    run_options_t options;
    options.on_stop = on_stop;
    return options;
}

// A refusal at the set-up: the error's line, then the file and reason,
// nothing of the run after it.
inline void expect_refused(const run_result_t &r, const std::string &out, const std::string &reason,
                           const std::string &what)
{
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    EXPECT_EQ(r.err, out + ": Cannot create image.\n" + out + ": " + reason) << what;
    EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << what << ": refused after the set-up";
}

#endif
