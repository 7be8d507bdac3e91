#include "hsp_runtime.h"

#include <fstream>
#include <map>
#include <sstream>

namespace {

// Carriage returns count as blanks because the header is opened in binary mode, which keeps the CR
// of a CR LF line.
std::string trim(const std::string &s)
{
    const std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The words of a directive's line: separated by white space and commas, a
// double-quoted word kept with its quotes.
std::vector<std::string> words_of(const std::string &line)
{
    // Runs of separators yield no empty words, so "var,, int" gives two. A quote left open takes
    // in the rest of the line, and quoted() then rejects the word unless another quote ends it.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : line) {
        if (quoted) {
            word += c;
            if (c == '"')
                quoted = false;
        } else if (c == '"') {
            word += c;
            quoted = true;
        } else if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// The size test keeps a lone quote character from counting as both ends; unquoted relies on this
// check having passed.
bool quoted(const std::string &w) { return w.size() >= 2 && w.front() == '"' && w.back() == '"'; }
std::string unquoted(const std::string &w) { return w.substr(1, w.size() - 2); }

}  // namespace

std::set<std::string> hsp_runtime_defines()
{
#if defined(_WIN32)
    return {"__hsp30__", "_hspwin"};
#else
    return {"__hsp30__", "__hsp3cl__", "_hsplinux"};
#endif
}

HspHeader read_hsp_header(const std::string &path, const std::set<std::string> &given)
{
    HspHeader h;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        h.problems.push_back("cannot read " + path);
        return h;
    }
    std::set<std::string> defined = given;
    std::map<std::string, std::string> values;  // a macro's first word of value
    // One entry per open #if: whether its lines are taken, and whether the
    // branch around it was.
    struct Open {
        bool taking, outer;
    };
    std::vector<Open> open;
    std::string raw;
    int number = 0;
    const auto taking = [&] { return open.empty() || open.back().taking; };
    while (std::getline(in, raw)) {
        ++number;
        // A comment runs from a ; outside quotes to the end of the line.
        std::string line;
        bool in_quotes = false;
        for (char c : raw) {
            if (c == '"')
                in_quotes = !in_quotes;
            if (c == ';' && !in_quotes)
                break;
            line += c;
        }
        line = trim(line);
        if (line.empty() || line[0] != '#')
            continue;
        const std::vector<std::string> w = words_of(line);
        const std::string &d = w[0];
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (d == "#ifdef" || d == "#ifndef") {
            const bool outer = taking();
            const bool is = w.size() > 1 && defined.count(w[1]) != 0;
            open.push_back({outer && (d == "#ifdef" ? is : !is), outer});
        } else if (d == "#else") {
            if (open.empty())
                h.problems.push_back(where + "#else without #ifdef");
            else
                open.back().taking = open.back().outer && !open.back().taking;
        } else if (d == "#endif") {
            if (open.empty())
                h.problems.push_back(where + "#endif without #ifdef");
            else
                open.pop_back();
        } else if (!taking()) {
            continue;
        } else if (d == "#define") {
            // #define [global] NAME[(PARAMETERS)] [VALUE]: a name with
            // parameters is a command a script calls.
            const std::size_t at = w.size() > 2 && w[1] == "global" ? 2 : 1;
            if (at < w.size()) {
                const std::string name = w[at].substr(0, w[at].find('('));
                // HSP's compiler stops at a name defined twice.
                if (defined.count(name))
                    h.problems.push_back(where + "symbol in use [" + name + "]");
                defined.insert(name);
                if (name != w[at])
                    h.deffuncs.insert(name);
                if (at + 1 < w.size())
                    values[name] = w[at + 1];
            }
        } else if (d == "#uselib") {
            const std::string name = w.size() == 2 && values.count(w[1]) ? values[w[1]] : w.size() == 2 ? w[1] : "";
            // The plug-in's is the last: the system libraries before it
            // declare the header's own helpers, kept apart.
            if (!quoted(name))
                h.problems.push_back(where + "#uselib takes one quoted name, or a macro that holds one");
            else if (!h.uselib.empty() && h.uselib.find("blowfish") != std::string::npos)
                h.problems.push_back(where + "a #uselib after the plug-in's");
            h.uselib = quoted(name) ? unquoted(name) : "";
            h.other_funcs.insert(h.other_funcs.end(), h.funcs.begin(), h.funcs.end());
            h.funcs.clear();
        } else if (d == "#func" || d == "#cfunc") {
            // #func [global] NAME ["onexit"] EXPORT TYPES
            HspFunc f;
            f.line = number;
            std::size_t at = 1;
            if (at < w.size() && w[at] == "global")
                ++at;
            f.command = at < w.size() ? w[at++] : "";
            if (at < w.size() && w[at] == "onexit")
                ++at;
            const std::string name = at < w.size() ? w[at++] : "";
            // The 2.5-compatible form: a bare export name (decorated by the
            // compiler) or the types as a number.
            const bool numeric = at + 1 == w.size() && w[at].find_first_not_of("0123456789") == std::string::npos;
            f.form = !quoted(name) || numeric ? HspForm::Hsp25 : HspForm::Hsp3;
            f.export_name = quoted(name) ? unquoted(name) : "_" + name + "@16";
            if (numeric) {
                const int code = std::stoi(w[at]);
                if (code == 0)
                    f.types = {"int", "int", "int", "int"};
                else if (code == 1)
                    f.types = {"var", "int", "int", "int"};
                else
                    h.problems.push_back(where + "type code " + w[at] + " is not 0 or 1");
            } else {
                f.types.assign(w.begin() + long(at), w.end());
            }
            if (d == "#cfunc" && h.uselib.find("blowfish") != std::string::npos)
                h.problems.push_back(where + "a #cfunc: the plug-in's commands are all #func");
            h.funcs.push_back(f);
        } else if (d == "#deffunc") {
            // #deffunc local NAME is the module's own, no command of the script's.
            if (w.size() > 1 && w[1] != "local")
                h.deffuncs.insert(w[1]);
        }
    }
    if (!open.empty())
        h.problems.push_back(path + ": an #ifdef without #endif");
    return h;
}

HspResult hsp_call(hsp_blowfish_fn fn, HspForm form, std::vector<HspArg> args, int junk)
{
    // Pads with zeros and also drops anything past the fourth argument.
    args.resize(4, hsp_int(0));
    intptr_t a[4];
    for (int i = 0; i < 4; ++i) {
        if (args[i].var) {
            // An address keeps its full width; junk affects int arguments only.
            a[i] = reinterpret_cast<intptr_t>(args[i].address);
            continue;
        }
        // Going through an unsigned type stops a negative value from spreading its sign into the
        // upper half, which is chosen separately below.
        const uint32_t low = static_cast<uint32_t>(args[i].value);
#if INTPTR_MAX > INT32_MAX
        uint64_t high = 0;
        if (junk == 1)
            high = args[i].value < 0 ? 0xFFFFFFFFu : 0;
        else if (junk == 2)
            high = 0x5EADBEEFu + uint32_t(i);
        // For -1 as the first argument, junk 0 gives 0x00000000FFFFFFFF, junk 1 all ones, and junk
        // 2 0x5EADBEEFFFFFFFFF. The pattern grows by one per argument, so the four upper halves
        // differ.
        a[i] = static_cast<intptr_t>(high << 32 | low);
#else
        (void)junk;
        a[i] = static_cast<intptr_t>(static_cast<int32_t>(low));
#endif
    }
    // The result register's low 32 bits, as the runtime's int.
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(fn(a[0], a[1], a[2], a[3])));
    if (form == HspForm::Hsp3)
        return {r, false};
    // Negating as unsigned avoids signed overflow for the smallest int32_t, which maps to itself.
    // A result of 5 gives stat -5 and stops the script; -3 gives stat 3 and lets it go on.
    return {static_cast<int32_t>(0 - static_cast<uint32_t>(r)), r > 0};
}
