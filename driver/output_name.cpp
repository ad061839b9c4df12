#include "driver/output_name.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

const char *path_basename(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *default_output_name(const char *input)
{
    static const char prefix[] = "recon_";
    const char *base = path_basename(input);
    const size_t base_len = std::strlen(base);
    char *name = static_cast<char *>(std::malloc(sizeof prefix + base_len));
    if (!name)
        return nullptr;
    std::memcpy(name, prefix, sizeof prefix - 1);
    std::memcpy(name + sizeof prefix - 1, base, base_len + 1);
    return name;
}

// Why the last check failed, for the line after the caller's own.
static char *failure_text;
static const char failure_no_memory[] = "Cannot allocate memory.";

const char *confirm_output_failure(void)
{
    return failure_text ? failure_text : failure_no_memory;
}

// Allocated to fit: the texts carry paths of any length.
static void set_failure(const char *format, ...)
{
    std::free(failure_text);
    std::va_list args;
    va_start(args, format);
    if (vasprintf(&failure_text, format, args) < 0)
        failure_text = nullptr;
    va_end(args);
}

// 1 when the directory of path lists an entry of its name, 0 when not,
// -1 when that cannot be told (the cause recorded).
static int output_file_exists(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 1;
    char *dir = static_cast<char *>(std::malloc(dir_len + 1));
    if (!dir) {
        set_failure("%s: %s.", path, std::strerror(ENOMEM));
        return -1;
    }
    std::memcpy(dir, slash ? path : ".", dir_len);
    dir[dir_len] = '\0';

    struct dirent **entries = nullptr;
    const int count = scandir(dir, &entries, nullptr, nullptr);
    if (count < 0)
        set_failure("%s: %s.", dir, std::strerror(errno));
    std::free(dir);
    if (count < 0)
        return -1;
    int found = 0;
    for (int i = 0; i < count; i++) {
        if (!found && std::strcmp(entries[i]->d_name, name) == 0)
            found = 1;
        std::free(entries[i]);
    }
    std::free(entries);
    return found;
}

// Discards standard input up to and including the next newline.
// Returns 0, or EOF when the input ended first.
static int skip_input_line(void)
{
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
    return c == EOF ? EOF : 0;
}

// Records why standard input gave no answer about path; NULL where the
// path buffer may hold a part of the failed read. error is the errno of the
// failed read, taken at once.
static void set_input_failure(const char *path, int error, const char *awaited)
{
    static const char scripts[] = "in scripts, -f answers the question";
    if (!path)
        set_failure("standard input cannot be read (%s); %s.", std::strerror(error), scripts);
    else if (!std::ferror(stdin))
        set_failure("%s: the file exists, and standard input ended before %s; %s.", path, awaited,
                    scripts);
    else if (error == EBADF)
        set_failure("%s: the file exists, and standard input is closed; %s.", path, scripts);
    else
        set_failure("%s: the file exists, and standard input cannot be read (%s); %s.", path,
                    std::strerror(error), scripts);
}

char *confirm_output_file(char *path)
{
    size_t size = std::strlen(path) + 1;
    if (size < 256) {
        char *grown = static_cast<char *>(std::realloc(path, 256));
        if (grown) {
            path = grown;
            size = 256;
        }
    }

    for (;;) {
        const int exists = output_file_exists(path);
        if (exists < 0)
            break;
        if (!exists)
            return path;

        std::printf("Warning: Output file already exists. Overwrite? [y/n] ");
        std::fflush(stdout);
        errno = 0;
        const int answer = std::getchar();
        if (answer == EOF) {
            set_input_failure(path, errno, "an answer");
            break;
        }
        if (std::toupper(answer) == 'Y')
            return path;
        if (answer != '\n' && skip_input_line() == EOF) {
            set_input_failure(path, errno, "a new name");
            break;
        }

        // Ask for a new name until a non-empty one arrives.
        size_t len = 0;
        do {
            std::printf("Please, type path and name for output file: ");
            std::fflush(stdout);
            errno = 0;
            if (!std::fgets(path, static_cast<int>(size), stdin)) {
                // A failed read may have left a part of its line in path.
                set_input_failure(std::ferror(stdin) ? nullptr : path, errno, "a new name");
                len = 0;
                break;
            }
            len = std::strlen(path);
            if (len > 0 && path[len - 1] == '\n')
                path[--len] = '\0';
            else
                skip_input_line(); // cut an over-long name to the buffer
        } while (len == 0);
        if (len == 0)
            break;
    }
    std::free(path);
    return nullptr;
}
