// The plug-in as HSP scripts use it: through the declarations of blowfish.as,
// called the way HSP's runtimes call a plug-in (hsp_runtime.h), and the three
// files an HSP user gets (the header, the help source, the sample script).
#include "hsp_runtime.h"
#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

const std::string kHsp = QUARNEL_HSP_DIR;
const std::string kHeader = kHsp + "/common/blowfish.as";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A script's text without its comments (from ; or // to the end of a line)
// and without the text of its string literals (a dialog's title is no call).
std::string code_of(const std::string &text)
{
    std::string out;
    bool quoted = false, comment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            quoted = comment = false;
        } else if (comment) {
            continue;
        } else if (c == '"' && !(quoted && i > 0 && text[i - 1] == '\\')) {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == ';' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            comment = true;
            continue;
        }
        out += c;
    }
    return out;
}

// The command names a script calls from the kit's header: the words that
// begin with bf_ or blowfish_.
std::set<std::string> kit_names_in(const std::string &code)
{
    std::set<std::string> names;
    const std::regex word("\\b(bf_|blowfish_)[A-Za-z0-9_]*");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), word); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

class Hsp : public ::testing::Test {
protected:
    static Plugin plugin;
    static bool loaded;
    static std::string load_error;
    static HspHeader header;
    static std::map<std::string, hsp_blowfish_fn> bound;

    static void SetUpTestSuite()
    {
        loaded = plugin_load(&plugin, program_path("blowfish", ".hpi"), &load_error);
        header = read_hsp_header(kHeader, hsp_runtime_defines());
        if (loaded)
            for (const HspFunc &f : header.funcs)
                bound[f.command] = reinterpret_cast<hsp_blowfish_fn>(plugin_symbol(&plugin, f.export_name.c_str()));
    }
    static void TearDownTestSuite()
    {
        if (loaded)
            plugin_unload(&plugin);
    }
    void SetUp() override
    {
        ASSERT_TRUE(loaded) << load_error;
        for (const char *command : {"blowfish_init", "blowfish_clean", "blowfish_encrypt", "blowfish_decrypt"})
            ASSERT_NE(bound[command], nullptr) << command << " is not bound";
    }

    // A command of the header, called as the runtime calls it.
    static HspResult call(const std::string &command, std::vector<HspArg> args, int junk = 2)
    {
        for (const HspFunc &f : header.funcs)
            if (f.command == command)
                return hsp_call(bound[command], f.form, std::move(args), junk);
        ADD_FAILURE() << "no command " << command;
        return {0, true};
    }
    // blowfish_init key, length: stat, and whether the script went on.
    static int32_t init(Bytes &key, int32_t length, int junk = 2)
    {
        const HspResult r = call("blowfish_init", {hsp_var(key.data()), hsp_int(length)}, junk);
        EXPECT_FALSE(r.stopped) << "blowfish_init stopped the script";
        return r.stat;
    }
    static int32_t transform(const char *command, Bytes &buf, int32_t length, int32_t handle, int junk = 2)
    {
        const HspResult r = call(command, {hsp_var(buf.data()), hsp_int(length), hsp_int(handle)}, junk);
        EXPECT_FALSE(r.stopped) << command << " stopped the script";
        return r.stat;
    }
    static int32_t encrypt(Bytes &buf, int32_t length, int32_t handle, int junk = 2)
    {
        return transform("blowfish_encrypt", buf, length, handle, junk);
    }
    static int32_t decrypt(Bytes &buf, int32_t length, int32_t handle, int junk = 2)
    {
        return transform("blowfish_decrypt", buf, length, handle, junk);
    }
    static int32_t clean(int32_t handle, int junk = 2)
    {
        const HspResult r = call("blowfish_clean", {hsp_int(handle)}, junk);
        EXPECT_FALSE(r.stopped) << "blowfish_clean stopped the script";
        return r.stat;
    }
};

Plugin Hsp::plugin;
bool Hsp::loaded;
std::string Hsp::load_error;
HspHeader Hsp::header;
std::map<std::string, hsp_blowfish_fn> Hsp::bound;

// What each runtime's branch of the header declares: the four exports of
// that runtime's build, in the 2.5-compatible form, the buffers and the key
// as variables; the plug-in's path that the runtime can load.
TEST(HspHeader, EachRuntimeDeclaresItsBuildsExports)
{
    struct Runtime {
        const char *what;
        std::set<std::string> defines;
        const char *uselib;
        bool decorated;
    };
    // HSP's compiler for Windows serves the 32-bit and the 64-bit runtime
    // alike: both take the decorated names, which the 64-bit plug-in answers
    // to as well. BLOWFISH_WIN64 and BLOWFISH_LINUX remain as overrides.
    const Runtime runtimes[] = {
        {"Windows", {"__hsp30__", "_hspwin"}, "blowfish.hpi", true},
        {"Windows console", {"__hsp30__", "_hspwin", "__hsp3cl__"}, "blowfish.hpi", true},
        {"64-bit Windows, named", {"__hsp30__", "_hspwin", "BLOWFISH_WIN64"}, "blowfish.hpi", false},
        {"Linux console", {"__hsp30__", "__hsp3cl__", "_hsplinux"}, "/usr/lib/quarnel/blowfish.hpi", false},
        {"Linux, named", {"__hsp30__", "BLOWFISH_LINUX"}, "/usr/lib/quarnel/blowfish.hpi", false},
        // A name the script defined first is kept, alone or with the other.
        {"Linux console, named too", {"__hsp30__", "_hsplinux", "BLOWFISH_LINUX"}, "/usr/lib/quarnel/blowfish.hpi",
         false},
        {"Linux console, both named", {"__hsp30__", "_hsplinux", "BLOWFISH_LINUX", "BLOWFISH_WIN64"},
         "/usr/lib/quarnel/blowfish.hpi", false},
        {"64-bit Windows, both named", {"__hsp30__", "_hspwin", "BLOWFISH_WIN64", "BLOWFISH_LINUX"},
         "/usr/lib/quarnel/blowfish.hpi", false},
    };
    for (const Runtime &r : runtimes) {
        SCOPED_TRACE(r.what);
        const HspHeader h = read_hsp_header(kHeader, r.defines);
        EXPECT_TRUE(h.problems.empty()) << ::testing::PrintToString(h.problems);
        EXPECT_EQ(h.uselib, r.uselib);
        ASSERT_EQ(h.funcs.size(), 4u);
        std::set<std::string> verbs;
        for (const HspFunc &f : h.funcs) {
            SCOPED_TRACE(f.command);
            const std::string verb = f.command.substr(f.command.find('_') + 1);
            verbs.insert(verb);
            EXPECT_EQ(f.command, "blowfish_" + verb);
            EXPECT_EQ(f.export_name, r.decorated ? "_hsp_blowfish_" + verb + "@16" : "hsp_blowfish_" + verb);
            EXPECT_TRUE(f.form == HspForm::Hsp25) << "not the 2.5-compatible form";
            const std::vector<std::string> types = {verb == "clean" ? "int" : "var", "int", "int", "int"};
            EXPECT_EQ(f.types, types);
        }
        EXPECT_EQ(verbs, (std::set<std::string>{"init", "clean", "encrypt", "decrypt"}));
        // The header's own helpers from the system's libraries are named as
        // HSP's headers name what is theirs: with a leading _.
        for (const HspFunc &f : h.other_funcs)
            EXPECT_EQ(f.command.rfind("_blowfish_", 0), 0u) << f.command << " is a global name of no help entry";
        EXPECT_EQ(h.deffuncs, (std::set<std::string>{"bf_open", "bf_encrypt", "bf_decrypt", "bf_close",
                                                     "bf_encfile", "bf_decfile"}));
    }
}

// The branch of this build's runtime names exports this plug-in has, each
// the function of hsp_blowfish.h's name for it.
TEST_F(Hsp, TheHeaderNamesThisBuildsExports)
{
    EXPECT_TRUE(header.problems.empty()) << ::testing::PrintToString(header.problems);
    const std::map<std::string, std::string> expected = {
        {"blowfish_init", HSP_BLOWFISH_INIT_NAME},
        {"blowfish_clean", HSP_BLOWFISH_CLEAN_NAME},
        {"blowfish_encrypt", HSP_BLOWFISH_ENCRYPT_NAME},
        {"blowfish_decrypt", HSP_BLOWFISH_DECRYPT_NAME}};
    ASSERT_EQ(header.funcs.size(), expected.size());
    for (const HspFunc &f : header.funcs) {
        void *bound_to = plugin_symbol(&plugin, f.export_name.c_str());
        EXPECT_NE(bound_to, nullptr) << f.export_name;
        EXPECT_EQ(bound_to, plugin_symbol(&plugin, expected.at(f.command).c_str())) << f.export_name;
    }
}

// For the English files and their Japanese versions (under ja/).
void sample_calls_only_what_the_header_declares(const std::string &path)
{
    SCOPED_TRACE(path);
    const std::string sample = read_file(path);
    ASSERT_FALSE(sample.empty());
    EXPECT_NE(sample.find("#include \"blowfish.as\""), std::string::npos);
    std::set<std::string> declared;
    for (const auto &defines : {std::set<std::string>{"_hspwin"}, std::set<std::string>{"_hsplinux"}}) {
        const HspHeader h = read_hsp_header(kHeader, defines);
        for (const HspFunc &f : h.funcs)
            declared.insert(f.command);
        declared.insert(h.deffuncs.begin(), h.deffuncs.end());
    }
    const std::set<std::string> used = kit_names_in(code_of(sample));
    EXPECT_FALSE(used.empty());
    for (const std::string &name : used)
        EXPECT_EQ(declared.count(name), 1u) << "the sample calls " << name << ", which blowfish.as does not declare";
}

TEST(HspFiles, TheSampleCallsOnlyWhatTheHeaderDeclares)
{
    sample_calls_only_what_the_header_declares(kHsp + "/sample/blowfish_sample.hsp");
    sample_calls_only_what_the_header_declares(kHsp + "/ja/sample/blowfish_sample.hsp");
}

// One %index block for each command of the header and none for another; each
// with its parameters, its description and what stat holds after it.
void help_has_an_index_for_each_command(const std::string &path)
{
    SCOPED_TRACE(path);
    const std::string help = read_file(path);
    ASSERT_FALSE(help.empty());
    const HspHeader h = read_hsp_header(kHeader, {});
    std::set<std::string> commands(h.deffuncs);
    for (const HspFunc &f : h.funcs)
        commands.insert(f.command);

    std::istringstream lines(help);
    std::string line;
    std::set<std::string> indexed;
    std::map<std::string, std::string> blocks;
    std::string current;
    bool next_is_name = false;
    for (std::string raw; std::getline(lines, raw);) {
        line = raw.substr(0, raw.find_last_not_of("\r") + 1);
        if (next_is_name) {
            current = line.substr(0, line.find_first_of(" \t"));
            EXPECT_EQ(indexed.count(current), 0u) << "a second %index for " << current;
            indexed.insert(current);
            next_is_name = false;
        } else if (line == "%index") {
            next_is_name = true;
        } else if (!current.empty()) {
            blocks[current] += line + "\n";
        }
    }
    EXPECT_EQ(indexed, commands);
    EXPECT_NE(help.find("%dll\nblowfish"), std::string::npos) << "no %dll block";
    for (const std::string &name : indexed) {
        SCOPED_TRACE(name);
        const std::string &b = blocks[name];
        // HSP's help readers take %group, %type and %port block by block.
        for (const char *field : {"%group\n", "%type\n", "%port\n", "%prm\n", "%inst\n", "%href\n"})
            EXPECT_NE(b.find(field), std::string::npos) << "no " << field;
        const std::size_t inst = b.find("%inst\n");
        const std::string text = inst == std::string::npos ? "" : b.substr(inst, b.find("\n%", inst + 1) - inst);
        EXPECT_NE(text.find("stat"), std::string::npos) << "%inst does not say what stat holds";
    }
}

TEST(HspFiles, TheHelpHasAnIndexForEachCommand)
{
    help_has_an_index_for_each_command(kHsp + "/hsphelp/blowfish.hs");
    help_has_an_index_for_each_command(kHsp + "/ja/hsphelp/blowfish.hs");
}

// A script's round trip through the header's commands, with three contexts
// at once, whatever a 64-bit runtime leaves in the upper halves: stat after
// blowfish_init is the handle itself, which the next calls take as it is.
TEST_F(Hsp, ScriptRoundTripWithSeveralContexts)
{
    for (int junk : {0, 1, 2}) {
        SCOPED_TRACE("upper halves " + std::to_string(junk));
        const char *keys[] = {"key one", "key two", "a third key"};
        int32_t handles[3];
        Bytes plain[3], buf[3];
        for (int i = 0; i < 3; ++i) {
            Bytes key = bytes_of(keys[i]);
            handles[i] = init(key, int32_t(key.size()), junk);
            EXPECT_GE(handles[i], 2) << "stat after blowfish_init is no handle";
            plain[i] = pseudo_random(std::size_t(16 + 8 * i), uint32_t(i + 1));
            buf[i] = plain[i];
        }
        EXPECT_NE(handles[0], handles[1]);
        EXPECT_NE(handles[1], handles[2]);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(encrypt(buf[i], int32_t(buf[i].size()), handles[i], junk), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(buf[i], encipher(keys[i], plain[i]));
            EXPECT_EQ(decrypt(buf[i], int32_t(buf[i].size()), handles[i], junk), 0);
            EXPECT_EQ(buf[i], plain[i]);
        }
        for (int32_t h : handles)
            EXPECT_EQ(clean(h, junk), 0);
    }
}

// The same exports declared in the HSP 3 form (quoted names, type names),
// as a script may: there stat is the result itself, the handle is minus it,
// and every failure is -1.
TEST_F(Hsp, TheHsp3FormGivesTheNegatedHandle)
{
    const auto hsp3 = [&](const char *command, std::vector<HspArg> args) {
        return hsp_call(bound[command], HspForm::Hsp3, std::move(args)).stat;
    };
    Bytes key = bytes_of("form three"), empty = bytes_of("x");
    const int32_t r = hsp3("blowfish_init", {hsp_var(key.data()), hsp_int(int32_t(key.size()))});
    ASSERT_LT(r, -1);
    const int32_t handle = -r;
    const Bytes plain = bytes_of("sixteen bytes ok");
    Bytes buf = plain;
    EXPECT_EQ(hsp3("blowfish_encrypt", {hsp_var(buf.data()), hsp_int(16), hsp_int(handle)}), 0);
    EXPECT_EQ(buf, encipher("form three", plain));
    EXPECT_EQ(hsp3("blowfish_decrypt", {hsp_var(buf.data()), hsp_int(16), hsp_int(handle)}), 0);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(hsp3("blowfish_init", {hsp_var(empty.data()), hsp_int(0)}), -1);
    EXPECT_EQ(hsp3("blowfish_encrypt", {hsp_var(buf.data()), hsp_int(0), hsp_int(handle)}), -1);
    EXPECT_EQ(hsp3("blowfish_decrypt", {hsp_var(buf.data()), hsp_int(5), hsp_int(handle)}), -1);
    EXPECT_EQ(hsp3("blowfish_clean", {hsp_int(handle)}), 0);
}

// Every failure as a script sees it in the header's form: stat 1, the script
// going on, the buffer as it was.
TEST_F(Hsp, EveryFailureIsStatOne)
{
    Bytes key = bytes_of("failures");
    const int32_t h = init(key, int32_t(key.size()));
    ASSERT_GE(h, 2);
    EXPECT_EQ(init(key, 0), 1) << "length 0";
    EXPECT_EQ(init(key, 0x10000), 1) << "low 16 bits 0";
    struct Case {
        const char *what;
        const char *command;
        int32_t length, handle;
    };
    const Case cases[] = {
        {"encrypt, length 0", "blowfish_encrypt", 0, h},
        {"encrypt, length -8", "blowfish_encrypt", -8, h},
        {"decrypt, length 0", "blowfish_decrypt", 0, h},
        {"decrypt, a cut block", "blowfish_decrypt", 13, h},
        {"encrypt, handle 0", "blowfish_encrypt", 16, 0},
        {"decrypt, handle 0", "blowfish_decrypt", 16, 0},
        {"encrypt, handle 1 (a failure's stat)", "blowfish_encrypt", 16, 1},
        {"encrypt, a handle never issued", "blowfish_encrypt", 16, h ^ 0x40000000},
        {"decrypt, a garbage handle", "blowfish_decrypt", 16, 0x12345678},
        {"decrypt, a negative handle", "blowfish_decrypt", 16, -h},
        {"encrypt, INT32_MIN", "blowfish_encrypt", 16, INT32_MIN},
    };
    const Bytes original = pseudo_random(16, 9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf = original;
        EXPECT_EQ(transform(c.command, buf, c.length, c.handle), 1);
        EXPECT_EQ(buf, original);
    }
    EXPECT_EQ(clean(h), 0);
}

// A cleaned handle is dead: refused by encrypt and decrypt, ignored by a
// second clean, never given out again for the next contexts, and not taken
// for the context that later reuses its slot (the handle's low 16 bits).
TEST_F(Hsp, AStaleHandleIsRefusedAfterItsSlotIsReused)
{
    Bytes key_a = bytes_of("stale"), key_b = bytes_of("fresh");
    const int32_t keep = init(key_b, 5);
    const int32_t stale = init(key_a, 5);
    ASSERT_GE(stale, 2);
    EXPECT_EQ(clean(stale), 0);

    int32_t reuse = 0;
    std::set<int32_t> seen;
    for (int i = 0; i < (1 << 17) && reuse == 0; ++i) {
        const int32_t h = init(key_b, 5);
        ASSERT_GE(h, 2);
        EXPECT_NE(h, stale) << "a cleaned handle was given out again";
        EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " given out twice";
        if ((h & 0xFFFF) == (stale & 0xFFFF))
            reuse = h;
        else
            EXPECT_EQ(clean(h), 0);
    }
    ASSERT_NE(reuse, 0) << "the stale handle's slot was never reused";

    const Bytes plain = pseudo_random(16, 4);
    Bytes buf = plain;
    EXPECT_EQ(encrypt(buf, 16, stale), 1);
    EXPECT_EQ(decrypt(buf, 16, stale), 1);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(clean(stale), 0);  // does nothing: the slot's context lives on
    EXPECT_EQ(encrypt(buf, 16, reuse), 0);
    EXPECT_EQ(buf, encipher("fresh", plain));
    EXPECT_EQ(decrypt(buf, 16, keep), 0);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(clean(reuse), 0);
    EXPECT_EQ(clean(keep), 0);
}

// Past the serial's wrap (32767 contexts) a handle is still a handle: stat
// after blowfish_init stays from 65536 to 2^31 - 1 and the script goes on.
TEST_F(Hsp, HandlesStayHandlesPastTheSerialsWrap)
{
    Bytes key = bytes_of("wrap");
    int32_t previous = 0, lowest = INT32_MAX, highest = 0;
    for (int i = 0; i < 33000; ++i) {
        const int32_t h = init(key, 4);
        if (h < 65536 || h == previous) {
            ADD_FAILURE() << "context " << i << ": stat " << h << " after " << previous;
            break;
        }
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
        previous = h;
        ASSERT_EQ(clean(h), 0);
    }
    EXPECT_GE(lowest, 65536);
    EXPECT_GT(highest, 32000 << 16) << "the serial never came near its wrap";
}

// Contexts made, used and cleaned from several threads at once, beside one
// context that all of them use: each thread's cipher text is its own key's,
// so no handle ever named another thread's context.
TEST_F(Hsp, ThreadsMakeAndCleanContextsAtOnce)
{
    const int kThreads = 8, kRounds = 300;
    Bytes shared_key = bytes_of("shared by all");
    const int32_t shared = init(shared_key, int32_t(shared_key.size()));
    ASSERT_GE(shared, 2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string key_text = "thread " + std::to_string(t);
            const Bytes plain = pseudo_random(24, uint32_t(t));
            const Bytes mine = encipher(key_text, plain), ours = encipher("shared by all", plain);
            for (int i = 0; i < kRounds; ++i) {
                Bytes key = bytes_of(key_text);
                const int32_t h = init(key, int32_t(key.size()));
                Bytes a = plain, b = plain;
                bool ok = h >= 2 && encrypt(a, 24, h) == 0 && encrypt(b, 24, shared) == 0 &&
                          a == mine && b == ours && clean(h) == 0;
                ok = ok && encrypt(a, 24, h) == 1;  // dead once cleaned
                if (!ok)
                    ++wrong;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(clean(shared), 0);
}

}  // namespace
