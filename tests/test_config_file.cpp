// ConfigFile: the text format with its warnings, variable expansion, the
// sources (file, "file" URL, "http" from a loopback peer, refused schemes)
// and writing back.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "peers/https_peer.h"
#include "support/foreign_server.h"
#include "support/local_files.h"
#include "support/log_capture.h"
#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/file_io.h"

using namespace ZBV;
using vorn_test::read_file;
using vorn_test::StderrCapture;

namespace {

// An ordered list of name and values, in the order keys_begin to keys_end yields them, so
// comparisons check the order of parameters as well as their content.
typedef std::vector<std::pair<std::string, std::vector<std::string>>> Params;

// Walks the key iterator and fetches all values of each key. A null from get_all becomes an empty
// vector, so a parameter without values shows as an empty list.
Params params_of(const ConfigFile& cfg) {
    Params out;
    for (ConfigFile::key_iterator it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
        const std::vector<std::string>* values = cfg.get_all(*it);
        out.emplace_back(*it, values ? *values : std::vector<std::string>());
    }
    return out;
}

// Gives "V" plus an index at least two digits wide: 3 gives "V03", and 100 gives "V100".
std::string link_name(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "V%02zu", i);
    return name;
}

// V00 = "%V01%", V01 = "%V02%", ... `links` references deep, the last "end".
std::string reference_chain(size_t links) {
    std::string text;
    // Each line i refers to link i+1; with links = 2 the text is V00 = "%V01%", V01 = "%V02%", V02
    // = "end".
    for (size_t i = 0; i < links; ++i) text += link_name(i) + " = \"%" + link_name(i + 1) + "%\"\n";
    return text + link_name(links) + " = \"end\"\n";
}

// What the chain holds once expanded: every link gets `linked`.
Params chain_params(size_t links, const std::string& linked) {
    Params out;
    for (size_t i = 0; i <= links; ++i)
        out.push_back({link_name(i), {i == links ? "end" : linked}});
    return out;
}

// A scratch directory removed with everything in it.
class TempDir {
public:
    // mkdtemp fills in the XXXXXX of tmpl in place and creates the directory with owner-only
    // access.
    TempDir() {
        char tmpl[] = "/tmp/vorn_config_dir_XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // Unlinks only the entries directly inside the directory, then removes the directory
        // itself.
        for (const std::string& name : entries()) ::unlink((m_path + "/" + name).c_str());
        ::rmdir(m_path.c_str());
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Names in readdir order without "." and "..", which lets a test check that nothing but the
    // expected file is left.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(m_path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
        }
        return names;
    }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream is opened in binary mode, so the text is written byte for byte, and
        // it is closed at the end of the statement, before any read.
        std::ofstream(file(name), std::ios::binary) << text;
    }

private:
    std::string m_path;
};

} // namespace

// ---------------------------------------------------------------- text format

TEST(ConfigFile, ParseTable) {
    // Each warning listed must appear, and the count of "ConfigFile:" lines must equal the list's
    // size, so no unlisted warning passes.
    struct Case {
        const char* what;
        std::string text;
        Params params;
        std::vector<std::string> warnings;
    } cases[] = {
        {"continuation", "NAME = \"a\", \"b\"\n   \"c\"\n", {{"NAME", {"a", "b", "c"}}}, {}},
        {"comment cuts", "NAME = \"x\" // \"y\"\n", {{"NAME", {"x"}}}, {}},
        {"slashes inside quotes stay", "URL = \"http://h/x\"\n", {{"URL", {"http://h/x"}}}, {}},
        {"unquoted value",
         "NAME = value\n",
         {{"NAME", {""}}},
         {"ConfigFile:stream line: 1 Empty parameter name:NAME\n"}},
        {"unquoted value then definition",
         "A = x\nB = \"1\"\n",
         {{"A", {""}}, {"B", {"1"}}},
         {"ConfigFile:stream line: 2 Empty parameter name:A\n"}},
        {"duplicate keeps first place",
         "A = \"1\"\nB = \"2\"\nA = \"3\", \"4\"\n",
         {{"A", {"3", "4"}}, {"B", {"2"}}},
         {"ConfigFile:stream line: 3 Duplicate paramater name A\n"}},
        {"unterminated quote",
         "A = \"abc // def\n",
         {{"A", {"abc // def"}}},
         {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"abc // "
          "def\n"}},
        {"two equals",
         "a = \"1\" = \"2\"\n",
         {{"a", {"1", "2"}}},
         {"ConfigFile:stream line: 1 Only one '=' permitted per line\n"}},
        {"equals inside quotes", "a = \"x=y\"\n", {{"a", {"x=y"}}}, {}},
        {"text before a definition",
         "junk\nA = \"1\"\n",
         {{"A", {"1"}}},
         {"ConfigFile:streamline: 1 expected an '='\n"}},
        {"indented hash before a definition",
         "  # not a comment\n",
         {},
         {"ConfigFile:streamline: 1 expected an '='\n"}},
        {"indented hash after a definition",
         "A = \"1\"\n  # \"2\"\n# \"3\"\n",
         {{"A", {"1", "2"}}},
         {}},
        {"comments and blank lines", "# A = \"x\"\n\n//B = \"y\"\nC=\"z\"\n", {{"C", {"z"}}}, {}},
        {"comment line scanned for a second equals",
         "# a = 1 = 2\nC = \"z\" # = \"w\"\n",
         {{"C", {"z", "w"}}},
         {"ConfigFile:stream line: 1 Only one '=' permitted per line\n",
          "ConfigFile:stream line: 2 Only one '=' permitted per line\n"}},
        {"comment line cut before a second equals", "# a = 1 // = 2\n", {}, {}},
        {"carriage returns",
         "A = \"1\"\r\n \"2\"\r\nB\t=\t\"3\r\n",
         {{"A", {"1", "2"}}, {"B", {"3"}}},
         {"multi-line string literals not allowed value: \"3\n"}},
        {"empty quoted value", "A = \"\"\n", {{"A", {""}}}, {}},
        {"names trimmed, case kept", "  Mixed Name\t= \"v\"\n", {{"Mixed Name", {"v"}}}, {}},
        {"last line without newline", "A = \"1\"\n\"2\"", {{"A", {"1", "2"}}}, {}},
        {"empty text", "", {}, {}},
    };
    // Each case gets a fresh capture and a fresh set; read(in, false, false) neither appends nor
    // expands variables.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture log;
        ConfigFile cfg;
        std::istringstream in(c.text);
        EXPECT_EQ(0, cfg.read(in, false, false));
        EXPECT_EQ(c.params, params_of(cfg));
        for (const std::string& w : c.warnings)
            EXPECT_TRUE(log.has(w)) << "missing: " << w << "\nlog: " << log.text();
        EXPECT_EQ(c.warnings.size(), log.count("ConfigFile:")) << log.text();
    }
}

// An appending read warns about the duplicate A and takes its new value, while A keeps its first
// place. A read without append then replaces the whole set.
TEST(ConfigFile, ReadReplacesUnlessAppending) {
    ConfigFile cfg;
    std::istringstream first("A = \"1\"\nB = \"2\"\n");
    ASSERT_EQ(0, cfg.read(first, false, false));
    std::istringstream second("C = \"3\"\nA = \"9\"\n");
    {
        StderrCapture log;
        ASSERT_EQ(0, cfg.read(second, true, false));
        EXPECT_TRUE(log.has("Duplicate paramater name A"));
    }
    EXPECT_EQ((Params{{"A", {"9"}}, {"B", {"2"}}, {"C", {"3"}}}), params_of(cfg));
    std::istringstream third("D = \"4\"\n");
    ASSERT_EQ(0, cfg.read(third, false, false));
    EXPECT_EQ((Params{{"D", {"4"}}}), params_of(cfg));
}

// A text of 256 KiB whose lines each draw a warning: bad.
std::string repeated_line(const std::string& bad) {
    // Repeats bad until the text reaches at least 256 KiB: the 15-byte "no equals sign\n" repeats
    // 17477 times.
    std::string text;
    while (text.size() < 256 * 1024) text += bad;
    return text;
}

// Every site starts a fresh interval of its usual limit (10 lines in 10 s)
// for the test, and again after it.
class FreshLogSites {
public:
    // Sets the default limits when built and restores the test settings when destroyed, so counts
    // left by earlier cases cannot hide the first warnings a case expects.
    FreshLogSites() { set_test_log_site_limits(LogSiteLimits{}); }
    ~FreshLogSites() { reset_test_log_site_limits(); }
};

// A large bad file, or "http" source, writes the first warnings of each kind
// as they read, then nothing more; its good lines are still read.
TEST(ConfigFile, ALargeBadSourceWritesItsFirstWarningsOnly) {
    struct Case {
        const char* what;
        std::string text;
        Params params;
        std::vector<std::string> first_warnings; // of the kinds it draws
    } cases[] = {
        {"text before any definition",
         repeated_line("no equals sign\n") + "GOOD = \"kept\"\n",
         {{"GOOD", {"kept"}}},
         {"ConfigFile:streamline: 1 expected an '='\n",
          "ConfigFile:streamline: 10 expected an '='\n"}},
        {"a second equals on every line",
         "GOOD = \"kept\"\n" + repeated_line("A = \"1\" = \"2\"\n") + "LAST = \"kept\"\n",
         {{"GOOD", {"kept"}}, {"A", {"1", "2"}}, {"LAST", {"kept"}}},
         {"ConfigFile:stream line: 2 Only one '=' permitted per line\n",
          "ConfigFile:stream line: 3 Duplicate paramater name A\n"}},
        {"unquoted values",
         repeated_line("N = value\n") + "LAST = \"kept\"\n",
         {{"N", {""}}, {"LAST", {"kept"}}},
         {"ConfigFile:stream line: 2 Empty parameter name:N\n",
          "ConfigFile:stream line: 2 Duplicate paramater name N\n"}},
        {"unclosed quotes",
         repeated_line("Q = \"open\n") + "LAST = \"kept\"\n",
         {{"Q", {"open"}}, {"LAST", {"kept"}}},
         {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"open\n"}},
    };
    // FreshLogSites is built before the capture and so outlives it; each case's warnings are
    // counted from fresh limits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshLogSites fresh;
        StderrCapture log;
        ConfigFile cfg;
        std::istringstream in(c.text);
        EXPECT_EQ(0, cfg.read(in, false, false));
        EXPECT_EQ(c.params, params_of(cfg));
        for (const std::string& w : c.first_warnings)
            EXPECT_TRUE(log.has(w)) << "missing: " << w << "\nlog: " << log.text().substr(0, 3000);
        // Ten of each kind, two kinds at most.
        EXPECT_LE(log.count("ConfigFile:"), 20u);
        // A byte bound beside the count bound: twenty warning lines stay far below 5000 bytes,
        // while an unlimited log of a 256 KiB source would not.
        EXPECT_LT(log.text().size(), 5000u);
    }
}

// Names that many parameters share, and references that cannot be
// expanded, likewise write their first lines only.
TEST(ConfigFile, ManyDuplicatesAndBadReferencesWriteTheirFirstLinesOnly) {
    // Both appending 2000 duplicates and expanding 2000 references to an unset variable would each
    // log 2000 lines; only the first ten of each kind appear. The unset call makes sure the
    // variable is unknown.
    FreshLogSites fresh;
    ::unsetenv("VORN_CFG_TEST_UNSET");
    ConfigFile many;
    ConfigFile same;
    std::string references;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "P" + std::to_string(i);
        many.set(name, "1");
        same.set(name, "2");
        references += name + " = \"%VORN_CFG_TEST_UNSET%\"\n";
    }
    StderrCapture log;
    // The second argument false appends without expanding; the appended set's value "2" replaces
    // each duplicate's value.
    many.append(same, false);
    EXPECT_EQ("2", many.get("P1999"));
    ConfigFile expanded;
    std::istringstream in(references);
    // With expansion on, every reference to the unknown variable becomes empty text.
    EXPECT_EQ(0, expanded.read(in, false, true));
    EXPECT_EQ("", expanded.get("P0"));
    EXPECT_TRUE(log.has("Duplicate paramater name P0\n")) << log.text().substr(0, 3000);
    EXPECT_TRUE(log.has("Unknown variable: VORN_CFG_TEST_UNSET\n"));
    EXPECT_EQ(10u, log.count("Duplicate paramater name "));
    EXPECT_EQ(10u, log.count("Unknown variable: "));
}

// ---------------------------------------------------------------- expansion

TEST(ConfigFile, ExpansionTable) {
    ::setenv("VORN_CFG_TEST_ENV", "from-env", 1);
    ::setenv("A_ENV_SHADOWED", "env-loses", 1);
    ::unsetenv("VORN_CFG_TEST_UNSET");
    // A case with no expected errors must also log no line containing "ERROR".
    struct Case {
        const char* what;
        std::string text;
        Params params;
        std::vector<std::string> errors;
    } cases[] = {
        {"reference", "A = \"%B%/x\"\nB = \"y\"\n", {{"A", {"y/x"}}, {"B", {"y"}}}, {}},
        {"double percent", "A = \"%%B%%\"\nB = \"y\"\n", {{"A", {"%B%"}}, {"B", {"y"}}}, {}},
        {"environment", "A = \"%VORN_CFG_TEST_ENV%\"\n", {{"A", {"from-env"}}}, {}},
        {"parameter beats environment",
         "X = \"%A_ENV_SHADOWED%\"\nA_ENV_SHADOWED = \"param\"\n",
         {{"X", {"param"}}, {"A_ENV_SHADOWED", {"param"}}},
         {}},
        {"same reference twice",
         "A = \"%B%\", \"%B%\"\nB = \"y\"\n",
         {{"A", {"y", "y"}}, {"B", {"y"}}},
         {}},
        {"self cycle",
         "A = \"<%A%>\"\n",
         {{"A", {"<>"}}},
         {"Cycle detected. Visited A twice in call stack.\n"}},
        {"longer cycle",
         "A = \"%B%\"\nB = \"%C%\"\nC = \"%A%!\"\n",
         {{"A", {"!"}}, {"B", {"!"}}, {"C", {"!"}}},
         {"Cycle detected. Visited A twice in call stack.\n"}},
        {"unterminated", "A = \"50%\"\n", {{"A", {"50%"}}}, {"Unterminated variable in A\n"}},
        {"unterminated after a reference",
         "A = \"%B% 50%\"\nB = \"y\"\n",
         {{"A", {"y 50%"}}, {"B", {"y"}}},
         {"Unterminated variable in A\n"}},
        {"unknown",
         "A = \"[%VORN_CFG_TEST_UNSET%]\"\n",
         {{"A", {"[]"}}},
         {"Unknown variable: VORN_CFG_TEST_UNSET\n"}},
        {"first value only",
         "A = \"%B%\"\nB = \"1\", \"%C%\"\nC = \"2\"\n",
         {{"A", {"1"}}, {"B", {"1", "2"}}, {"C", {"2"}}},
         {}},
        {"chain expanded once",
         "C = \"%B%%B%\"\nB = \"%A%\"\nA = \"a\"\n",
         {{"C", {"aa"}}, {"B", {"a"}}, {"A", {"a"}}},
         {}},
        {"inserted text not rescanned",
         "A = \"%B%\"\nB = \"%%C%%\"\nC = \"no\"\n",
         {{"A", {"%C%"}}, {"B", {"%C%"}}, {"C", {"no"}}},
         {}},
        {"empty parameter", "A = \"[%B%]\"\nB = \n", {{"A", {"[]"}}, {"B", {""}}}, {}},
        {"nested as deep as allowed",
         reference_chain(ConfigFile::MAX_EXPANSION_DEPTH),
         chain_params(ConfigFile::MAX_EXPANSION_DEPTH, "end"),
         {}},
        {"nested one deeper",
         reference_chain(ConfigFile::MAX_EXPANSION_DEPTH + 1),
         chain_params(ConfigFile::MAX_EXPANSION_DEPTH + 1, ""),
         {"Variables nested too deeply in V" + std::to_string(ConfigFile::MAX_EXPANSION_DEPTH) +
          "\n"}},
    };
    // Rows worth tracing: "%%B%%" gives the literal "%B%"; a cyclic reference expands to nothing,
    // so "<%A%>" gives "<>"; only the first value of a referenced parameter is used; text that was
    // inserted is not scanned again; and a chain one link past MAX_EXPANSION_DEPTH leaves every
    // link empty and names the link where the limit was hit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture log;
        ConfigFile cfg;
        std::istringstream in(c.text);
        EXPECT_EQ(0, cfg.read(in, false, true));
        EXPECT_EQ(c.params, params_of(cfg));
        for (const std::string& e : c.errors)
            EXPECT_TRUE(log.has(e)) << "missing: " << e << "\nlog: " << log.text();
        if (c.errors.empty()) {
            EXPECT_EQ(std::string::npos, log.text().find("ERROR")) << log.text();
        }
    }
}

// Reading with expansion off keeps "%B%"; expand_variables later resolves it in place against the
// set's own parameters.
TEST(ConfigFile, ExpansionOffLeavesValues) {
    ConfigFile cfg;
    std::istringstream in("A = \"%B%\"\nB = \"y\"\n");
    ASSERT_EQ(0, cfg.read(in, false, false));
    EXPECT_EQ("%B%", cfg.get("A"));
    cfg.expand_variables();
    EXPECT_EQ("y", cfg.get("A"));
}

// Hostile sources cannot exhaust the stack or memory through references.
TEST(ConfigFile, ExpansionIsBounded) {
    {
        // A 5000-link chain passes the depth limit and logs an error. Links near the end still
        // expand, since P4999 needs only one level and gives "endx".
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += "P" + std::to_string(i) + " = \"%P" + std::to_string(i + 1) + "%x\"\n";
        text += "P5000 = \"end\"\n";
        StderrCapture log;
        ConfigFile cfg;
        std::istringstream in(text);
        EXPECT_EQ(0, cfg.read(in, false, true));
        EXPECT_TRUE(log.has("Variables nested too deeply in "));
        EXPECT_EQ("end", cfg.get("P5000"));
        EXPECT_EQ("endx", cfg.get("P4999"));
    }
    {
        // Each level doubles the text: 2^40 bytes if nothing stopped it.
        std::string text = "L0 = \"0123456789abcdef\"\n";
        // L_i is "%L_{i-1}%%L_{i-1}%". The middle "%%" closes one name and opens the next rather
        // than standing for a literal percent, since L10 is expected at 16 * 2^10 = 16384 bytes.
        for (int i = 1; i <= 40; ++i)
            text += "L" + std::to_string(i) + " = \"%L" + std::to_string(i - 1) + "%%L" +
                    std::to_string(i - 1) + "%\"\n";
        StderrCapture log;
        ConfigFile cfg;
        std::istringstream in(text);
        EXPECT_EQ(0, cfg.read(in, false, true));
        EXPECT_TRUE(log.has("Expanded value too long in "));
        for (int i = 0; i <= 40; ++i)
            EXPECT_LE(cfg.get("L" + std::to_string(i)).size(), ConfigFile::MAX_EXPANDED_VALUE);
        // L10 is 16 * 1024 = 16384 bytes, still under MAX_EXPANDED_VALUE, so the length limit cuts
        // only later levels.
        EXPECT_EQ(std::string(16 * 1024, 'x').size(), cfg.get("L10").size());
    }
}

// ---------------------------------------------------------------- typed access

TEST(ConfigFile, SetGetAndOrder) {
    // set() returns the set, so calls chain. Setting B again keeps its first place, a null C
    // string is stored as "", and set_all with {} makes a parameter with no values.
    ConfigFile cfg;
    EXPECT_TRUE(cfg.empty());
    cfg.set("B", "text").set("A", 42).set("B", std::string("again"));
    cfg.set("C", static_cast<const char*>(nullptr));
    cfg.set_all("D", {});
    cfg.set_all("E", {"1", "2"});
    EXPECT_EQ((Params{{"B", {"again"}}, {"A", {"42"}}, {"C", {""}}, {"D", {}}, {"E", {"1", "2"}}}),
              params_of(cfg));
    EXPECT_EQ(42, cfg.get("A", -1));
    EXPECT_EQ(-1, cfg.get("Missing", -1));
    EXPECT_TRUE(cfg.exists("D"));
    std::string s = "untouched";
    // exists() is true for D, but get with an out pointer fails and leaves the string untouched;
    // the default-taking get returns its default for D as for a missing name.
    EXPECT_FALSE(cfg.get("D", &s)) << "a parameter without values has no first value";
    EXPECT_EQ("untouched", s);
    EXPECT_TRUE(cfg.get("E", &s));
    EXPECT_EQ("1", s);
    EXPECT_EQ("def", cfg.get("D", "def"));
    EXPECT_EQ("", cfg.get("Missing"));
    EXPECT_EQ("x", cfg.get("Missing", std::string("x")));
    cfg.clear();
    EXPECT_TRUE(cfg.empty());
    EXPECT_EQ(cfg.keys_begin(), cfg.keys_end());
}

// Appending with expansion warns about the duplicate X and takes b's "2". Y and Z then expand
// against the merged set, giving "2-y" and "2-z".
TEST(ConfigFile, AppendOther) {
    ConfigFile a;
    a.set("X", "1").set("Y", "%X%-y");
    ConfigFile b;
    b.set("Z", "%X%-z").set("X", "2");
    StderrCapture log;
    a.append(b, true);
    EXPECT_TRUE(log.has("Duplicate paramater name X\n"));
    EXPECT_EQ((Params{{"X", {"2"}}, {"Y", {"2-y"}}, {"Z", {"2-z"}}}), params_of(a));
    // Appending a set to itself leaves it with its three parameters.
    a.append(a, false);
    EXPECT_EQ(3u, params_of(a).size());
}

// Printing writes a "ConfigFile:" header, one indented line per parameter and multiple values
// joined by commas; the password and token values are shown as *****. A parse warning about the
// unterminated quoted password must not echo its value either.
TEST(ConfigFile, PrintingMasksSecrets) {
    ConfigFile cfg;
    cfg.set("RT_HOST", "h").set("RT_PASSWD", "hunter2").set_all("LIST", {"a", "b"});
    cfg.set("OTP_SESSION_TOKEN", "tok");
    std::ostringstream os;
    os << cfg;
    EXPECT_EQ(
        "ConfigFile:\n  RT_HOST = h\n  RT_PASSWD = *****\n  LIST = a,b\n"
        "  OTP_SESSION_TOKEN = *****\n",
        os.str());

    StderrCapture log;
    ConfigFile parsed;
    std::istringstream in("RT_PASSWD = \"hunter2\n");
    parsed.read(in, false, false);
    EXPECT_EQ("hunter2", parsed.get("RT_PASSWD"));
    EXPECT_EQ(std::string::npos, log.text().find("hunter2")) << log.text();
}

TEST(ConfigFile, KeysNamingKeysAndPasswordsAreMaskedButWrittenAsTheyAre) {
    // Each of these seven names is masked when printed and kept out of warnings, yet written to
    // the file and read back with its real value.
    const char* const secret_keys[] = {"OTP_KEY", "API_KEY",    "PRIVATE_KEY", "RT_PWD",
                                       "X_PASS",  "SESSION_ID", "COOKIE"};
    ConfigFile cfg;
    for (const char* key : secret_keys) cfg.set(key, std::string("v-") + key);
    std::ostringstream os;
    os << cfg;
    for (const char* key : secret_keys) {
        EXPECT_NE(std::string::npos, os.str().find(std::string("  ") + key + " = *****\n"))
            << os.str();
        EXPECT_EQ(std::string::npos, os.str().find(std::string("v-") + key)) << os.str();
    }

    StderrCapture log;
    ConfigFile parsed;
    std::istringstream in("OTP_KEY = \"k3y\nAPI_KEY = \"a\"\n  \"ap1\n");
    parsed.read(in, false, false);
    EXPECT_TRUE(log.has("multi-line string literals not allowed")) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("k3y")) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("ap1")) << log.text();

    TempDir dir;
    const std::string path = dir.file("secrets.cfg");
    ASSERT_EQ(0, cfg.write(path, false));
    ConfigFile back;
    ASSERT_EQ(0, back.read(path, false, false));
    for (const char* key : secret_keys) EXPECT_EQ(std::string("v-") + key, back.get(key));
}

// ---------------------------------------------------------------- sources

TEST(ConfigFile, FileSources) {
    TempDir dir;
    dir.write("a.cfg", "A = \"%B%\"\nB = \"b\"\n");
    ConfigFile cfg;
    EXPECT_EQ(0, cfg.read(dir.file("a.cfg"), false, true));
    EXPECT_EQ("b", cfg.get("A"));
    ConfigFile by_url;
    EXPECT_EQ(0, by_url.read("file://" + dir.file("a.cfg"), false, false));
    EXPECT_EQ("%B%", by_url.get("A"));

    // "?" and "#" end the path: the rest is query and fragment.
    ConfigFile cut;
    EXPECT_EQ(0, cut.read(dir.file("a.cfg") + "?x=1#frag", false, true));
    EXPECT_EQ("b", cut.get("A"));

    ConfigFile missing;
    missing.set("KEEP", "1");
    // A missing file returns 2 (ENOENT) in both path and URL form, and the existing set stays as
    // it was.
    EXPECT_EQ(2, missing.read(dir.file("none.cfg"), false, true));
    EXPECT_EQ("1", missing.get("KEEP")) << "a failed open leaves the set alone";
    EXPECT_EQ(2, missing.read("file://" + dir.file("none.cfg"), false, true));
}

// Only a regular file within the bound of an "http" source is read: a FIFO
// would block the reader, a device or a huge file take all memory. Each is
// refused as an unreadable file is, the set left as it was.
TEST(ConfigFile, FilesThatBlockOrBalloonAreRefusedAsUnreadable) {
    using vorn_test::UnusableFile;
    // A FIFO or a device is refused with EINVAL and no log line; an oversize file is refused with
    // EFBIG and an ERROR line.
    const struct {
        UnusableFile::Kind kind;
        int rc;
        bool refusal_logged;
    } cases[] = {
        {UnusableFile::FIFO, EINVAL, false},
        {UnusableFile::DEVICE, EINVAL, false},
        {UnusableFile::OVERSIZE, EFBIG, true},
    };
    TempDir dir;
    const std::string path = dir.file("odd.cfg");
    const std::string refusal = "ConfigFile:" + path + " holds more than " +
                                std::to_string(file_io::MAX_SOURCE_FILE_BYTES) +
                                " bytes; source refused\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(UnusableFile::name(c.kind));
        // The file is made one byte past the size bound, which is what makes the oversize case too
        // large.
        UnusableFile odd(c.kind, path, file_io::MAX_SOURCE_FILE_BYTES + 1);
        ASSERT_TRUE(odd.made());
        StderrCapture log;
        ConfigFile cfg;
        cfg.set("KEEP", "1");
        int rc = 0;
        // The read must come back within a bounded time instead of blocking on the FIFO; the
        // second callable lets the helper end an open that is stuck.
        EXPECT_TRUE(vorn_test::returns_within([&] { rc = cfg.read(path, false, true); },
                                              [&] { odd.release_blocked_open(); }));
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ((Params{{"KEEP", {"1"}}}), params_of(cfg));
        // substr(0, 5) of an empty log is "", so this checks both that an ERROR line comes first
        // and that nothing is logged at all.
        EXPECT_EQ(c.refusal_logged ? "ERROR" : "", log.text().substr(0, 5));
        EXPECT_EQ(c.refusal_logged, log.has(refusal)) << log.text();
    }
    // The null device, the usual name for no file, still reads as empty.
    ConfigFile none;
    none.set("DROPPED", "1");
    // Reading /dev/null succeeds and, without append, empties the set.
    EXPECT_EQ(0, none.read("/dev/null", false, true));
    EXPECT_TRUE(none.empty());
}

// A file is held to the parameter bound of an "http" source too; refused, it
// leaves the set as a file that cannot be read does.
TEST(ConfigFile, FileSourcePastTheParameterBoundIsRefused) {
    // Adds lines while i * PARAMETER_OVERHEAD is at most the bound, so the parameter count is
    // bound / PARAMETER_OVERHEAD rounded down, plus one. Their overhead alone then goes past the
    // bound, even with empty values.
    std::string many_parameters;
    for (size_t i = 0; i * ConfigFile::PARAMETER_OVERHEAD <= ConfigFile::MAX_HTTP_PARAMETER_BYTES;
         ++i)
        many_parameters += "P" + std::to_string(i) + " = \"\"\n";
    TempDir dir;
    dir.write("many.cfg", many_parameters);
    // Refused, a file leaves KEEP in place whether or not the read appends.
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "appending" : "replacing");
        StderrCapture log;
        ConfigFile cfg;
        cfg.set("KEEP", "1");
        EXPECT_EQ(EFBIG, cfg.read(dir.file("many.cfg"), append, true));
        EXPECT_EQ((Params{{"KEEP", {"1"}}}), params_of(cfg));
        EXPECT_TRUE(log.has("ConfigFile:" + dir.file("many.cfg") + " parameters take more than "))
            << log.text().substr(0, 2000);
    }
}

TEST(ConfigFile, RefusedSchemes) {
    struct Case {
        const char* uri;
        bool logged;
    } cases[] = {
        {"ftp://x/y", true},
        {"https://127.0.0.1:1/cfg", true},
        {"HTTP://127.0.0.1:1/cfg", true},
        {"reg://HKLM/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        StderrCapture log;
        ConfigFile cfg;
        cfg.set("KEEP", "1");
        EXPECT_EQ(22, cfg.read(c.uri, false, true));
        EXPECT_EQ(c.logged, log.has("Config file does not know how to handle this protcol: "));
        EXPECT_TRUE(cfg.exists("KEEP"));
    }
    StderrCapture log;
    ConfigFile cfg;
    EXPECT_EQ(22, cfg.read("ftp://user:hunter2@x/y", false, true));
    // The user and password part of the URI is replaced with ***** in the log line.
    EXPECT_TRUE(log.has("protcol: ftp uri:ftp://*****@x/y\n")) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("hunter2"));
}

// The peer serves the queued replies in order. The first body's junk line draws a warning, and the
// rest is parsed and expanded. A 404 returns the status code and, without append, leaves the set
// empty; the appending read keeps KEEP in front of N.
TEST(ConfigFile, HttpSource) {
    vorn_test::HttpsPeer peer;
    peer.push_reply(vorn_test::PeerReply::status(200, "OK", "junk\nA = \"%B%\"\nB = \"remote\"\n"));
    peer.push_reply(vorn_test::PeerReply::status(404, "Not Found", "A = \"x\"\n"));
    peer.push_reply(vorn_test::PeerReply::status(200, "OK", "N = \"1\"\n"));

    StderrCapture log;
    ConfigFile cfg;
    EXPECT_EQ(0, cfg.read(peer.url("/cfg?x=1"), false, true));
    EXPECT_EQ((Params{{"A", {"remote"}}, {"B", {"remote"}}}), params_of(cfg));
    // The query may carry a token: it is masked in log lines.
    EXPECT_TRUE(log.has("ConfigFile:" + peer.url("/cfg?*****") + "line: 1 expected an '='"))
        << log.text();

    EXPECT_EQ(404, cfg.read(peer.url("/missing"), false, true));
    EXPECT_TRUE(cfg.empty()) << "without append a failed fetch leaves the set empty";

    cfg.set("KEEP", "1");
    EXPECT_EQ(0, cfg.read(peer.url("/more"), true, true));
    EXPECT_EQ((Params{{"KEEP", {"1"}}, {"N", {"1"}}}), params_of(cfg));

    ASSERT_TRUE(peer.wait_requests(3));
    const std::vector<std::string> requests = peer.requests();
    // The request line carries the path and query as given, while the log masks the query.
    EXPECT_EQ(0u, requests[0].find("GET /cfg?x=1 HTTP/1.1\r\n")) << requests[0];
    EXPECT_EQ(0u, requests[1].find("GET /missing HTTP/1.1\r\n"));
}

// What a fetched source becomes is bounded: many small parameters, or many
// values of one, past the bound refuse the source as an unreadable one is
// refused (the set empty, or as it was when appending).
TEST(ConfigFile, HttpSourcePastTheParameterBoundIsRefused) {
    // The values body does the same with a single parameter, adding values while i *
    // VALUE_OVERHEAD is at most the bound. Each body is queued twice because each body is read
    // twice.
    const size_t bound = ConfigFile::MAX_HTTP_PARAMETER_BYTES;
    std::string many_parameters;
    for (size_t i = 0; i * ConfigFile::PARAMETER_OVERHEAD <= bound; ++i)
        many_parameters += "P" + std::to_string(i) + " = \"\"\n";
    std::string many_values = "A =";
    for (size_t i = 0; i * ConfigFile::VALUE_OVERHEAD <= bound; ++i) many_values += " \"\"";
    many_values += "\n";
    for (const std::string& body : {many_parameters, many_values}) {
        SCOPED_TRACE(body.substr(0, 12));
        vorn_test::HttpsPeer peer;
        peer.push_reply(vorn_test::PeerReply::status(200, "OK", body));
        peer.push_reply(vorn_test::PeerReply::status(200, "OK", body));
        StderrCapture log;
        ConfigFile cfg;
        cfg.set("KEEP", "1");
        // Unlike a refused file, a refused fetch without append leaves the set empty; with append
        // KEEP is kept.
        EXPECT_EQ(EFBIG, cfg.read(peer.url("/big"), false, true));
        EXPECT_TRUE(cfg.empty());
        EXPECT_TRUE(log.has("ERROR[")) << log.text().substr(0, 2000);
        EXPECT_TRUE(log.has("ConfigFile:" + peer.url("/big") + " parameters take more than " +
                            std::to_string(bound) + " bytes; source refused"))
            << log.text().substr(0, 2000);
        cfg.set("KEEP", "1");
        EXPECT_EQ(EFBIG, cfg.read(peer.url("/big"), true, true));
        EXPECT_EQ((Params{{"KEEP", {"1"}}}), params_of(cfg));
    }
}

// Names and values from a fetched source reach WARN lines escaped, bytes
// outside well-formed UTF-8 (0x9B, an 8-bit control introducer) included.
TEST(ConfigFile, HttpSourceWarningsEscapeBytesOutsideUtf8) {
    // The byte 0x9B reaches the log only as the text \x9b, while the well-formed UTF-8 "é" is
    // written unchanged.
    vorn_test::HttpsPeer peer;
    peer.push_reply(vorn_test::PeerReply::status(
        200, "OK", "A\x9b[2J = \"1\"\nA\x9b[2J = \"2\"\nB\xc3\xa9 = \"1\"\nB\xc3\xa9 = \"2\"\n"));
    StderrCapture log;
    ConfigFile cfg;
    EXPECT_EQ(0, cfg.read(peer.url("/cfg"), false, true));
    EXPECT_TRUE(log.has("Duplicate paramater name A\\x9b[2J\n")) << log.text();
    EXPECT_TRUE(log.has("Duplicate paramater name B\xc3\xa9\n")) << log.text();
    EXPECT_FALSE(log.has("\x9b")) << log.text();
}

TEST(ConfigFile, HttpTransferFailure) {
    vorn_test::RefusingPort nobody;
    ASSERT_NE(0, nobody.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/cfg";
    StderrCapture log;
    ConfigFile cfg;
    cfg.set("KEEP", "1");
    // A refused connection returns curl's CURLE_COULDNT_CONNECT, and the read without append
    // leaves the set empty.
    const int rc = cfg.read(url, false, true);
    EXPECT_EQ(CURLE_COULDNT_CONNECT, rc) << "the client's transfer error is returned unchanged";
    EXPECT_TRUE(cfg.empty());
}

// ---------------------------------------------------------------- writing

TEST(ConfigFile, WriteThenReadGivesTheSameSet) {
    TempDir dir;
    ConfigFile out;
    // NONE has no values and PCT holds a reference that is written as it is; "x//y" stays quoted,
    // so it is not cut as a comment when read back.
    out.set("Z_FIRST", "z").set_all("A_MULTI", {"1", "two words", "", "x//y"});
    out.set("EMPTY", "").set_all("NONE", {}).set("PCT", "%NOT_EXPANDED%");
    const std::string path = dir.file("out.cfg");
    ASSERT_EQ(0, out.write(path, false));
    EXPECT_EQ(
        "Z_FIRST = \"z\"\nA_MULTI = \"1\", \"two words\", \"\", \"x//y\"\nEMPTY = \"\"\n"
        "NONE = \nPCT = \"%NOT_EXPANDED%\"\n",
        read_file(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The file is written with owner-only permissions, and the directory holds nothing but out.cfg
    // afterwards.
    EXPECT_EQ(0600u, st.st_mode & 0777u) << "a configuration may hold credentials";
    EXPECT_EQ(std::vector<std::string>{"out.cfg"}, dir.entries()) << "no temporary left behind";

    StderrCapture log;
    ConfigFile in;
    ASSERT_EQ(0, in.read(path, false, false));
    Params expected = params_of(out);
    // Index 3 is NONE (after Z_FIRST, A_MULTI and EMPTY); "NONE = " reads back as one empty value
    // and draws the "Empty parameter name" warning.
    expected[3].second = {""}; // a parameter without values reads back with one empty value
    EXPECT_EQ(expected, params_of(in));
    EXPECT_TRUE(log.has("Empty parameter name:NONE"));
}

TEST(ConfigFile, WriteReplacesOrAppends) {
    TempDir dir;
    const std::string path = dir.file("w.cfg");
    // The existing file is first set to 0644; writing without append replaces its content, and
    // writing with append adds to its end.
    dir.write("w.cfg", "OLD = \"1\"\n");
    ::chmod(path.c_str(), 0644);
    ConfigFile a;
    a.set("A", "1");
    ASSERT_EQ(0, a.write(path, false));
    EXPECT_EQ("A = \"1\"\n", read_file(path));
    ConfigFile b;
    b.set("B", "2");
    ASSERT_EQ(0, b.write(path, true));
    EXPECT_EQ("A = \"1\"\nB = \"2\"\n", read_file(path));

    StderrCapture log;
    const std::string bad = dir.file("no/such/dir.cfg");
    // A path in a missing directory returns 2 and logs "Unable to open" with err:2, in both modes.
    EXPECT_EQ(2, a.write(bad, false));
    EXPECT_TRUE(log.has("Unable to open " + bad + " err:2\n")) << log.text();
    EXPECT_EQ(2, a.write(bad, true));
}
