// What an HSP runtime does to the plug-in, for tests without one: reads
// blowfish.as the way HSP's preprocessor and compiler do (the #ifdef branches
// of a runtime, the #uselib line, each #func declaration), binds every
// declared command by the export name it gives, and calls it as the runtime
// calls a plug-in: four arguments, `int` ones 32-bit whatever the width (on a
// 64-bit build the register's upper half holds whatever the runtime left
// there), `var` ones a variable's address, and a 32-bit result. In the
// 2.5-compatible form stat is minus the result, and a positive result stops
// the script with error 38; in the HSP 3 form stat is the result.
#ifndef QUARNEL_TESTS_HSP_RUNTIME_H
#define QUARNEL_TESTS_HSP_RUNTIME_H

#include "host.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class HspForm { Hsp3, Hsp25 };

// One #func line: the command's name, the export it names, its form and its
// argument types ("var" or "int", four of them).
struct HspFunc {
    std::string command;
    std::string export_name;
    HspForm form;
    std::vector<std::string> types;
    int line;
};

struct HspHeader {
    std::string uselib;                  // the last #uselib's name, the plug-in's, as written
    std::vector<HspFunc> funcs;          // those declared after it, in order
    std::vector<HspFunc> other_funcs;    // those of the #uselib lines before it
    std::set<std::string> deffuncs;      // the commands it defines: #deffunc (not local), and macros with parameters
    std::vector<std::string> problems;   // what the reader could not take
};

// The header's text as a runtime with the given macros defined sees it.
HspHeader read_hsp_header(const std::string &path, const std::set<std::string> &defines);

// The macros HSP's compiler defines for the runtime that loads this build of
// the plug-in (a script defines none of its own for blowfish.as).
std::set<std::string> hsp_runtime_defines();

// An argument as a script gives it.
struct HspArg {
    bool var;
    void *address;  // var: the variable's data
    int32_t value;  // int
};
inline HspArg hsp_var(void *address) { return {true, address, 0}; }
inline HspArg hsp_int(int32_t value) { return {false, nullptr, value}; }

struct HspResult {
    int32_t stat;
    bool stopped;  // error 38 ("DLL error"): the script ends here
};

// Calls the export `fn` as a runtime does for a command declared in `form`.
// Missing arguments are passed as 0. `junk` chooses what a 64-bit build finds
// in the upper half of an int argument's register: 0 zeros, 1 the sign's
// copies, 2 a pattern. 32-bit builds pass 32 bits and nothing else.
HspResult hsp_call(hsp_blowfish_fn fn, HspForm form, std::vector<HspArg> args, int junk = 2);

#endif
