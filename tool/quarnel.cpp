// quarnel: enciphers (or, with -d, deciphers) a file or standard input to a
// file or standard output with a password, in 8-byte Blowfish blocks.
//
// This file is the run: the options and their checks, the files they open,
// help and version, and quarnel(), which hands the password to the key and
// the streams to the stream loop. The password is password.h's, the stream
// loop stream.h's, the progress line's count progress.h's and the messages
// messages.h's; what differs by platform (messages, files, the password's
// bytes, the entry point) is behind platform.h.
#include "platform.h"

#include "blowfish.h"
#include "messages.h"
#include "password.h"
#include "progress.h"
#include "stream.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The leading '+' asks the parser to stop at the first non-option argument
// instead of permuting the arguments (the default of glibc and MinGW).
const char kOptions[] = "+dp:k:f:o:j:";

// Only files on disk compare: a pipe or a device is never the same file. One
// known by its index alone (any_volume) is the same as every file of that
// index, so that no file the run must not write is taken for another.
bool same_file(const FileId &a, const FileId &b)
{
    return a.known && b.known && a.index == b.index && a.index_high == b.index_high &&
           (a.volume == b.volume || a.any_volume || b.any_volume);
}

// ---- The options ----

// A -k file read: what it is, and the name it was given, for a refusal.
struct KeyFile {
    FileId id;
    const char *path;
};

// What the options have chosen so far. `key` receives the password. A null
// path is a standard stream.
struct Run {
    int encrypt;
    FILE *in;
    const char *in_path;
    Output out;
    const char *out_path;
    char *key;
    bool password_given;
    KeyFile *key_files;  // every -k file read, which the output must not be
    size_t key_file_count;
    // The -p passwords, taken by check_options before any option is acted
    // on: the key of the last one, and which -p (from 1) cannot be taken (on
    // Windows, a character the code page cannot hold), else 0.
    const char *last_password;
    unsigned refused_password;
    unsigned passwords_seen;  // -p options acted on so far
};

// -o: the file is opened (created if it is missing) where the option stands,
// so a failure to open it is reported in order, but it is not emptied: that
// waits until the run writes (output_ready). A -o it replaces is closed
// unwritten. A file the run was handed already open is written through the
// descriptor it was given, as if -o had not been given, its offset and its
// appending kept and nothing emptied: one named by its descriptor
// (/dev/fd/3, /dev/stdout), and the file that standard output or standard
// error has open (the file of a redirection). A name of a descriptor the
// caller did not give (one not open, one the run opened itself) is an open
// failure. Identities that merely match (under Wine, a shell's redirection
// known by its index alone) are no proof of that: only one_file's answer
// routes the output.
int open_output(Run *run, const char *path)
{
    const int given = descriptor_named(path);
    if (given == kRefusedDescriptor)
        return fail_path("file open error", path);
    int fd = given >= 0 ? duplicate(given) : open_write(path);
    if (fd < 0)
        return fail_path("file open error", path);
    // Only a file on disk that the run opened itself is emptied; a device, a
    // pipe or a terminal is written as it is.
    const FileId id = id_of(fd);
    bool on_disk = id.known && given < 0;
    FILE *stream = NULL;
    int standard = given == STDOUT_FILENO ? STDOUT_FILENO : -1;
    const int standards[] = {STDOUT_FILENO, STDERR_FILENO};
    for (int i = 0; i < 2 && standard < 0 && given < 0; ++i) {
        if (!same_file(id, id_of(standards[i])))
            continue;
        const Sameness same = one_file(fd, standards[i]);
        if (same == kUntold) {
            close(fd);
            return fail_path(standards[i] == STDOUT_FILENO ? "cannot tell whether standard output is the file"
                                                           : "cannot tell whether standard error is the file",
                             path);
        }
        if (same == kOneFile)
            standard = standards[i];
    }
    if (standard == STDOUT_FILENO) {
        close(fd);
        stream = stdout;
        on_disk = false;
    } else {
        if (standard == STDERR_FILENO) {
            close(fd);
            fd = duplicate(STDERR_FILENO);
            on_disk = false;
        }
        stream = fd >= 0 ? stream_of(fd) : NULL;
    }
    if (stream == NULL) {
        if (fd >= 0)
            close(fd);
        return fail_path("file open error", path);
    }
    if (run->out.stream != stdout)
        fclose(run->out.stream);
    run->out = {stream, on_disk};
    run->out_path = path;
    return 0;
}

// -f and -k: `path` opened for reading, or, when it names a descriptor the
// caller gave (/dev/stdin, /dev/fd/3), a copy of that descriptor, read from
// where it stands; null when it cannot be opened, or names a descriptor the
// caller did not give.
FILE *open_for_reading(const char *path)
{
    const int given = descriptor_named(path);
    if (given == -1)
        return open_read(path);
    const int fd = given >= 0 ? duplicate(given) : -1;
    FILE *stream = fd >= 0 ? stream_of(fd, false) : NULL;
    if (stream == NULL && fd >= 0)
        close(fd);
    return stream;
}

int open_input(Run *run, const char *path)
{
    FILE *stream = open_for_reading(path);
    if (stream == NULL)
        return fail_path("file open error", path);
    run->in = stream;
    run->in_path = path;
    return 0;
}

int take_key_file(Run *run, const char *path)
{
    FILE *file = open_for_reading(path);
    if (file == NULL)
        return fail_path("file open error", path);
    KeyFile *files = static_cast<KeyFile *>(realloc(run->key_files, (run->key_file_count + 1) * sizeof *files));
    if (files == NULL) {
        fclose(file);
        return fail("out of memory");
    }
    run->key_files = files;
    files[run->key_file_count++] = {id_of(fileno(file)), path};
    const int error = take_password_line(file, run->key);
    fclose(file);
    if (error != 0)
        return fail_errno("read error", error);
    run->password_given = true;
    return 0;
}

// -p, acted on in order: its password was taken and its argument hidden by
// check_options, so here the key becomes the last -p's. That is the very key
// of acting on each in turn: a later -p replaces this one, a -k after it
// replaces it, and nothing reads the key before the options are done.
int take_argument_password(Run *run)
{
    if (++run->passwords_seen == run->refused_password)
        return fail(kNotInCodePageMessage);
    memcpy(run->key, run->last_password, kPasswordBuffer);
    run->password_given = true;
    return 0;
}

// Workers for the stream loop by default: one per processor the run may use,
// up to the count past which more stopped helping where it was measured.
const unsigned kDefaultMostWorkers = 8;

// The worker count of "-j N": N from 1 to kMostWorkers, in decimal digits
// only; 0 for anything else.
unsigned worker_count(const char *text)
{
    unsigned n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + unsigned(*p - '0');
        if (n > kMostWorkers)
            return 0;
    }
    return n;
}

// The first pass over the options, before any is acted on, so that nothing
// is opened for a run it refuses and no password waits on the command line
// while an earlier option does (a -f or -o on a FIFO, a slow file system):
// - every -p password is taken (the key of the last one into `run`, and which
//   one cannot be taken) and its argument hidden where it stands, out of
//   /proc/PID/cmdline and ps, and on Windows out of the process's command line
//   that Task Manager reads (hide_argument);
// - a bad -j count is refused, and so is an argument left after the options,
//   which would be ignored (and a run that ignored the file named there would
//   report success on some other input).
// The options are parsed once without acting and without the parser's
// messages; a bad option is left for the acting pass to report in order, and
// nothing after it but the passwords is looked at. `workers` receives the last
// -j, else the default. Returns 0, or the exit status with the refusal
// reported.
int check_options(int argc, char **argv, unsigned *workers, Run *run, char *last_password)
{
    const unsigned processors = processor_count();
    *workers = processors < kDefaultMostWorkers ? processors : kDefaultMostWorkers;
    const int saved_opterr = opterr;
    opterr = 0;
    int option = 0, status = 0;
    bool bad_option = false;
    unsigned passwords = 0;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        if (option == '?') {
            bad_option = true;
        } else if (option == 'p') {
            ++passwords;
            if (!password_bytes(optarg, last_password) && run->refused_password == 0)
                run->refused_password = passwords;
            hide_argument(argv, optind - 1, size_t(optarg - argv[optind - 1]));
        } else if (option == 'j' && status == 0 && !bad_option && (*workers = worker_count(optarg)) == 0) {
            say("bad worker count ", optarg, "; give -j a number from 1 to 64");
            status = usage();
        }
    }
    if (status == 0 && !bad_option && optind < argc) {
        say("unexpected argument ", argv[optind], "; give the input with -f");
        status = usage();
    }
    opterr = saved_opterr;
    optind = 0;  // the next getopt starts afresh (glibc and MinGW alike)
    return status;
}

// Acts on the options in order. Returns 0 when a run is set up, else the exit
// status, every failure reported.
int take_options(Run *run, int argc, char **argv)
{
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        int status = 0;
        switch (option) {
        case 'd':
            run->encrypt = 0;
            break;
        case 'f':
            status = open_input(run, optarg);
            break;
        case 'o':
            status = open_output(run, optarg);
            break;
        case 'p':
            status = take_argument_password(run);
            break;
        case 'k':
            status = take_key_file(run, optarg);
            break;
        case 'j':
            break;  // taken by check_options
        default:
            status = usage();
        }
        if (status != 0)
            return status;
    }
    return 0;
}

// Writing onto the input would read what the run writes, and onto a key
// file destroy the password: the final output is compared with the final
// input and every key file read, whichever order the options came in and
// whether each is named or a standard stream. Only files on disk compare.
int refuse_own_files(const Run *run)
{
    const FileId out = id_of(fileno(run->out.stream));
    const FileId in = id_of(fileno(run->in));
    // A standard stream on a file on disk that cannot be told might be any of
    // the others on disk.
    const bool in_on_disk = in.known || in.untold;
    if (out.untold && run->out_path == NULL && (in_on_disk || run->key_file_count > 0))
        return fail("cannot tell which file standard output is; give it with -o");
    if (in.untold && run->in_path == NULL && (out.known || out.untold))
        return fail("cannot tell which file standard input is; give it with -f");
    if (same_file(out, in)) {
        if (run->out_path != NULL)
            return fail_path("output is the input file", run->out_path);
        if (run->in_path != NULL)
            return fail_path("input is the output file", run->in_path);
        return fail("standard output is the input file");
    }
    for (size_t i = 0; i < run->key_file_count; ++i)
        if (same_file(out, run->key_files[i].id))
            return run->out_path != NULL ? fail_path("output is the key file", run->out_path)
                                         : fail_path("standard output is the key file", run->key_files[i].path);
    return 0;
}

// ---- Help and version ----

// At most 25 lines of 80 columns.
const char kHelp[] =
    "usage: quarnel [-d] [-k KEYFILE | -p PASSWORD] [-f INPUT] [-o OUTPUT] [-j N]\n"
    "       quarnel -h | -V\n"
    "\n"
    "Enciphers INPUT (standard input by default) to OUTPUT (standard output by\n"
    "default) with the Blowfish cipher under a password; -d deciphers.\n"
    "\n"
    "  -d             decipher instead of encipher\n"
    "  -f INPUT       read INPUT instead of standard input\n"
    "  -o OUTPUT      write OUTPUT (replacing an existing file), not standard output\n"
    "  -k KEYFILE     the password is the first line of KEYFILE\n"
    "  -p PASSWORD    the password (others can see it in process listings)\n"
    "  -j N           transform on N threads, 1 to 64 (default: one per processor,\n"
    "                 at most 8)\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "With neither -k nor -p the password is asked for at the terminal, twice when\n"
    "enciphering. The full manual: man quarnel\n";

// QUARNEL_VERSION and QUARNEL_COPYRIGHT come from the build (the project's
// version, the LICENSE file's copyright line).
const char kVersion[] = "quarnel " QUARNEL_VERSION "\n" QUARNEL_COPYRIGHT "; MIT License, with no warranty\n";

// Whether option `letter` takes an argument in kOptions.
bool takes_argument(char letter)
{
    const char *at = letter == ':' ? NULL : strchr(kOptions + 1, letter);
    return at != NULL && at[1] == ':';
}

// The help or the version text when -h, --help, -V or --version is among the
// options, else null. The words are read as the option parser will read them,
// up to the first non-option or "--", and an option's argument is no option
// (in "-p -h", "-h" is the password); nothing is acted on, so that asking for
// either opens no file and asks for no password. Any other "--word" is an
// unknown option, left to the parser.
const char *asked_text(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (word[0] != '-' || word[1] == '\0' || strcmp(word, "--") == 0)
            break;
        if (strcmp(word, "--help") == 0)
            return kHelp;
        if (strcmp(word, "--version") == 0)
            return kVersion;
        const bool long_word = word[1] == '-';
        for (const char *c = word + 1; *c != '\0'; ++c) {
            if (!long_word && *c == 'h')
                return kHelp;
            if (!long_word && *c == 'V')
                return kVersion;
            if (takes_argument(*c)) {
                if (c[1] == '\0')
                    ++i;  // the next word is the argument
                break;
            }
        }
    }
    return NULL;
}

}  // namespace

int quarnel(int argc, char **argv, char key[kPasswordBuffer])
{
    if (const char *text = asked_text(argc, argv)) {
        errno = 0;
        return print_out(text) ? 0 : fail_errno("write error", errno);
    }
    // The key of the last -p, wiped as the key is.
    char last_password[kPasswordBuffer];
    memset(last_password, 0, sizeof last_password);
    Run run = {1, stdin, NULL, {stdout, false}, NULL, key, false, NULL, 0, last_password, 0, 0};
    unsigned workers;
    int status = check_options(argc, argv, &workers, &run, last_password);
    if (status == 0)
        status = take_options(&run, argc, argv);
    bf_wipe(last_password, sizeof last_password);
    if (status != 0) {
        free(run.key_files);
        return status;
    }
    status = refuse_own_files(&run);
    free(run.key_files);
    if (status == 0 && !run.password_given)
        status = ask_password(run.encrypt, run.key);
    if (status != 0)
        return status;

    const size_t key_length = strlen(key);
    if (key_length == 0)
        return fail("empty password");
    BlowfishContext *context =
        InitializeBlowfish(reinterpret_cast<const unsigned char *>(key), int16_t(key_length));
    if (context == NULL)
        return fail("out of memory");

    // Progress only where standard error is a terminal, so every other
    // standard error reads as it always did.
    Progress progress = {0, 0, 0, -1};
    const bool progress_on = progress_begin();
    if (progress_on) {
        progress.start = clock_now();
        progress.next = progress.start + kProgressAfter;
        progress.total = file_size(fileno(run.in));
    }
    status = transform_stream(context, run.in, &run.out, run.encrypt, progress_on ? &progress : NULL, workers);
    progress_end();
    FinishBlowfish(context);

    // A full disk may show only when the buffered output is flushed or closed.
    errno = 0;
    if (fclose(run.out.stream) != 0 && status == 0)
        status = fail_errno("write error", errno);
    return status;
}
