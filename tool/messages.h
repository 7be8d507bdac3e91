// The tool's messages: each failure is one line on standard error,
// "quarnel: " and the text, through say() (platform.h), and the usage line on
// standard output.
//
// Each returns the exit status of a failure, 1, so that a caller reports and
// ends in one statement: `return fail("empty password");`. They hold no state,
// never end the process and never write anything but their one line. The
// run, the password and the stream loop all report through them.
#ifndef QUARNEL_TOOL_MESSAGES_H
#define QUARNEL_TOOL_MESSAGES_H

// "quarnel: [df] [-p passwd] [inputfile]" on standard output.
int usage();

// "quarnel: WHAT".
int fail(const char *what);

// "quarnel: WHAT: " and the system's text for `error`; as fail when `error`
// is 0, as a failure that set no errno has no text.
int fail_errno(const char *what, int error);

// "quarnel: WHAT PATH", the path as given.
int fail_path(const char *what, const char *path);

#endif
