/*
 * Checks how a broker configuration is built from command-line flags, a JSON file and the
 * completion done by check(). ConfigureConfig runs the whole path and yields a finished record or
 * a request for help; LoadConfig reads and decodes a file, logging a failure; ParseConfig decodes
 * text alone and leaves completion to a later check(). Tests of files write them through TempDir,
 * and tests of log output hold a LogCapture, which must exist before the call it watches. The log
 * sink and the working directory are shared by the whole process, so whatever changes them has to
 * put them back.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "plugin/plugins.hpp"

namespace quro::config {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A private directory for configuration files, removed at the end.
class TempDir {
public:
    // mkdtemp replaces the X's inside tmpl itself, so path_ is taken from tmpl after the call. The
    // check is an EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quro_config_test_XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing,
        // which matters in a destructor.
        fs::remove_all(path_, ec);
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete when its path is returned. Binary mode keeps the bytes as given.
    std::string Write(const std::string& name, const std::string& text) const {
        std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Joins the name without creating anything, which is how tests get the path of a missing file.
    // An empty name gives the directory itself.
    std::string Path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Collects log lines while alive.
class LogCapture {
public:
    // Resets the sampler before installing the sink, so state left by earlier tests does not carry
    // over into this capture. The sink holds a pointer to this object, so the object must stay
    // where it is while the sink is installed.
    LogCapture() {
        logger::ResetSamplerForTest();
        logger::SetSinkForTest([this](std::string_view l) {
            std::lock_guard<std::mutex> g(mu_);
            text_.append(l);
        });
    }
    // Runs before the members are destroyed, so the sink is taken out while mu_ and text_ still
    // exist. Two captures must not overlap: the end of one removes the sink of the other.
    ~LogCapture() { logger::SetSinkForTest(nullptr); }
    // Returns a copy made under the lock, so a test can search it while further lines arrive.
    std::string Text() {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }

private:
    std::mutex mu_;
    std::string text_;
};

// Runs the whole command-line path and expects a configuration at the end of it. A bad flag also
// gives an ok() result, with help set, so ok() alone would not show that a flag was refused.
Config MustConfigure(const Args& args) {
    Result<Command> r = ConfigureConfig(args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->help);
    return r->cfg;
}

// ---------------------------------------------------------------------------
// Command line

struct FlagCase {
    // The defaults are what an empty command line gives, so a row lists values up to the last one
    // it changes. {"-hp", "9000"} needs just 1024 and "9000"; a row that turns debug on has to
    // spell out the ones before it.
    FlagCase(Args a, int64_t w = 1024, std::string hp = "8080", std::string h = "0.0.0.0", std::string p = "1883",
             std::string wsp = "", std::string wspath = "", bool d = false)
        : args(std::move(a)),
          worker(w),
          httpPort(std::move(hp)),
          host(std::move(h)),
          port(std::move(p)),
          wsPort(std::move(wsp)),
          wsPath(std::move(wspath)),
          debug(d) {}
    Args args;
    int64_t worker = 1024;
    std::string httpPort = "8080";
    std::string host = "0.0.0.0";
    std::string port = "1883";
    std::string wsPort;
    std::string wsPath;
    bool debug = false;
};

// Covers one or two dashes, values after '=' or in the next argument, and numbers with a base
// prefix: "0x10" is 16, "010" is 8 and "0b101" is 5. "-port=" sets an empty value, not the
// default. Flags end at "--" or at the first argument that is not a flag, such as "run", "-" or an
// empty one, so a later "-p 1884" leaves the port at 1883.
TEST(ConfigFlags, Forms) {
    const FlagCase cases[] = {
        {{}},
        {{"-p", "1884"}, 1024, "8080", "0.0.0.0", "1884"},
        {{"--port=1884"}, 1024, "8080", "0.0.0.0", "1884"},
        {{"--p", "1884"}, 1024, "8080", "0.0.0.0", "1884"},
        {{"-port="}, 1024, "8080", "0.0.0.0", ""},
        {{"-hp", "9000"}, 1024, "9000"},
        {{"--httpport=9000"}, 1024, "9000"},
        {{"-w", "8"}, 8},
        {{"--worker=-5"}, -5},
        {{"-w", "0x10"}, 16},
        {{"-w", "010"}, 8},
        {{"-w", "0b101"}, 5},
        {{"-w", "1_000"}, 1000},
        {{"-host", "127.0.0.1"}, 1024, "8080", "127.0.0.1"},
        {{"-ws", "8083", "-wsp", "/mqtt"}, 1024, "8080", "0.0.0.0", "1883", "8083", "/mqtt"},
        {{"-d"}, 1024, "8080", "0.0.0.0", "1883", "", "", true},
        {{"--debug"}, 1024, "8080", "0.0.0.0", "1883", "", "", true},
        {{"-d", "-debug=false"}},
        {{"-d=T"}, 1024, "8080", "0.0.0.0", "1883", "", "", true},
        // A boolean flag takes no separate value: "false" ends the flags.
        {{"-d", "false", "-p", "1"}, 1024, "8080", "0.0.0.0", "1883", "", "", true},
        {{"--", "-p", "1884"}},
        {{"-w", "8", "--", "-p", "1884"}, 8},
        {{"run", "-p", "1884"}},
        {{"-", "-p", "1884"}},
        {{"", "-p", "1884"}},
        // A text flag takes the next argument whatever it looks like.
        {{"-p", "-w"}, 1024, "8080", "0.0.0.0", "-w"},
        // Last one wins, across the two names of one flag.
        {{"-p", "1", "--port", "2"}, 1024, "8080", "0.0.0.0", "2"},
        {{"-port", "1", "-p", "2"}, 1024, "8080", "0.0.0.0", "2"},
        {{"-hp", "1", "-httpport", "2", "-hp=3"}, 1024, "3"},
        {{"-ws", "1", "-wsport", "2"}, 1024, "8080", "0.0.0.0", "1883", "2"},
        {{"-wspath", "/a", "-wsp", "/b"}, 1024, "8080", "0.0.0.0", "1883", "", "/b"},
        {{"-w", "1", "-worker", "2"}, 2},
    };
    for (const FlagCase& c : cases) {
        std::string label;
        // The brackets keep an empty argument visible in a failure message: "[][-p][1884]".
        for (const auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        Config cfg = MustConfigure(c.args);
        EXPECT_EQ(cfg.Worker, c.worker);
        EXPECT_EQ(cfg.HttpPort, c.httpPort);
        EXPECT_EQ(cfg.Host, c.host);
        EXPECT_EQ(cfg.Port, c.port);
        EXPECT_EQ(cfg.WsPort, c.wsPort);
        EXPECT_EQ(cfg.WsPath, c.wsPath);
        EXPECT_EQ(cfg.Debug, c.debug);
        // No row touches TLS or the plug-ins, so these must stay unset whatever other flags are
        // given.
        EXPECT_TRUE(cfg.TlsPort.empty());
        EXPECT_TRUE(cfg.TlsHost.empty());
        EXPECT_FALSE(cfg.WsTLS);
        EXPECT_EQ(cfg.Plugins.Auth, "");
        EXPECT_EQ(cfg.Plugins.Bridge, "");
    }
}

// ParseConfig can leave a 0 here too; on the command line it is completed before the record is
// returned.
TEST(ConfigFlags, WorkerZeroBecomesDefault) { EXPECT_EQ(MustConfigure({"-w", "0"}).Worker, 1024); }

// The presence of -D counts, not its value, so "-D=false" turns debugging on and an earlier
// "-d=false" does not hold it off. The value must still be a boolean: "-D=2" is refused in
// BadFlagAsksForHelp.
TEST(ConfigFlags, CapitalDAlwaysTurnsDebugOn) {
    for (const Args& a : std::vector<Args>{{"-D"}, {"--D"}, {"-D=false"}, {"-D=0"}, {"-d=false", "-D"}}) {
        SCOPED_TRACE(a.front());
        EXPECT_TRUE(MustConfigure(a).Debug);
    }
}

// Each bad command line asks for its diagnostic and the help, and nothing
// else is read.
TEST(ConfigFlags, BadFlagAsksForHelp) {
    struct Bad {
        Args args;
        std::string usage;
    };
    // The message names the flag with one dash and in the spelling used, so "--worker" is reported
    // as -worker and not as -w. The last row names a file that does not exist: had it been opened,
    // the result would be an error and not a request for help.
    const Bad cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-w", "abc"}, "invalid value \"abc\" for flag -w: parse error"},
        {{"--worker=99999999999999999999"},
         "invalid value \"99999999999999999999\" for flag -worker: value out of range"},
        {{"-w", "1.5"}, "invalid value \"1.5\" for flag -w: parse error"},
        {{"-p"}, "flag needs an argument: -p"},
        {{"-w", "1", "--worker"}, "flag needs an argument: -worker"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"-d=yes"}, "invalid boolean value \"yes\" for -d: parse error"},
        {{"-D=2"}, "invalid boolean value \"2\" for -D: parse error"},
        {{"-x", "-c", "/nonexistent/quro.json"}, "flag provided but not defined: -x"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.args.front());
        Result<Command> r = ConfigureConfig(c.args);
        // A mistake in the flags is not an Error: the result is ok(), with help set and the
        // diagnostic in usageError.
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_TRUE(r->help);
        EXPECT_EQ(r->usageError, c.usage);
    }
}

TEST(ConfigFlags, HelpFlagAsksForHelp) {
    for (const Args& a : std::vector<Args>{{"-h"}, {"--help"}, {"-p", "1", "-h=true"}}) {
        SCOPED_TRACE(a.front());
        Result<Command> r = ConfigureConfig(a);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_TRUE(r->help);
        // An empty usageError is what tells a plain request for help from a mistake in the flags.
        EXPECT_EQ(r->usageError, "");
    }
}

// MustConfigure also checks that help is off, so this covers both the flag's value and the
// defaults that remain.
TEST(ConfigFlags, HelpFalseDoesNotExit) { EXPECT_EQ(MustConfigure({"-h=false"}).Port, "1883"); }

// With valid flags the file is loaded even when -h is given, and its failure is returned in place
// of the help. A bad flag, in contrast, stops before the file is opened.
TEST(ConfigFlags, UnloadableFileWinsOverHelp) {
    TempDir dir;
    std::string missing = dir.Path("missing.json");
    Result<Command> r = ConfigureConfig({"-h", "-c", missing});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");
}

// ---------------------------------------------------------------------------
// Command line plus file

TEST(ConfigFile, ReplacesCommandLine) {
    TempDir dir;
    std::string f = dir.Write("f.json", R"({"host": "10.0.0.1", "wsPort": "8083"})");
    // The file's record replaces the one from the flags as a whole; the two are not merged. Port
    // 1884 is lost because the file names no port, and the worker count goes from 8 to the file's
    // 0, which completion turns into 1024.
    Config cfg = MustConfigure({"-p", "1884", "-hp", "9000", "-w", "8", "-c", f});
    EXPECT_EQ(cfg.Port, "");
    EXPECT_EQ(cfg.Host, "10.0.0.1");
    EXPECT_EQ(cfg.HttpPort, "");
    EXPECT_EQ(cfg.Worker, 1024);
    EXPECT_EQ(cfg.WsPort, "8083");

    std::string g = dir.Write("g.json", R"({"port": "1885"})");
    cfg = MustConfigure({"--config=" + g});
    EXPECT_EQ(cfg.Port, "1885");
    // This address comes from completion, which fills in a host when a port is set. HttpPort shows
    // that the flag defaults are gone: it is empty, not "8080".
    EXPECT_EQ(cfg.Host, "0.0.0.0");
    EXPECT_EQ(cfg.HttpPort, "");
}

TEST(ConfigFile, DebugFromFileAndCapitalD) {
    TempDir dir;
    std::string off = dir.Write("off.json", R"({"debug": false})");
    std::string on = dir.Write("on.json", R"({"debug": true})");
    EXPECT_FALSE(MustConfigure({"-d", "-c", off}).Debug);  // the file's record wins
    EXPECT_TRUE(MustConfigure({"-c", on}).Debug);
    // -D is applied after the file has replaced the record, so it holds against "debug": false,
    // while -d does not. Its place relative to -c makes no difference, as the last line shows.
    EXPECT_TRUE(MustConfigure({"-D", "-c", off}).Debug);
    EXPECT_TRUE(MustConfigure({"-D=false", "-c", off}).Debug);
    EXPECT_TRUE(MustConfigure({"-c", off, "--D"}).Debug);
}

// Decoding succeeds here, as a missing certificate is not a JSON error. The failure comes from the
// completion that ConfigureConfig runs after loading.
TEST(ConfigFile, CheckErrorIsReturned) {
    TempDir dir;
    std::string f = dir.Write("tls.json", R"({"tlsPort": "8883", "tlsInfo": {"keyFile": "k.pem"}})");
    Result<Command> r = ConfigureConfig({"-c", f});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "tls配置错误，没有证书或密钥文件");
}

// Reading and decoding log under different prefixes, so a missing file can be told from a
// malformed one. The inner blocks end one capture before the next begins.
TEST(ConfigFile, LoadErrorsAreLogged) {
    TempDir dir;
    {
        LogCapture log;
        std::string missing = dir.Path("nope.json");
        Result<Config> r = LoadConfig(missing);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");
        std::string text = log.Text();
        EXPECT_NE(text.find("读取配置文件错误: "), std::string::npos) << text;
        EXPECT_NE(text.find("no such file or directory"), std::string::npos) << text;
    }
    {
        LogCapture log;
        Result<Config> r = LoadConfig(dir.Write("bad.json", R"({"workerNum": "8"})"));
        ASSERT_FALSE(r.ok());
        std::string text = log.Text();
        EXPECT_NE(text.find("解析配置文件错误: "), std::string::npos) << text;
        EXPECT_NE(text.find("workerNum"), std::string::npos) << text;
    }
    // A directory exists, so this is a different failure from a missing file, and its message has
    // to say so.
    Result<Config> r = LoadConfig(dir.Path(""));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("is a directory"), std::string::npos) << r.error().text();
}

TEST(ConfigFile, LoadRelativeToWorkingDirectory) {
    TempDir dir;
    dir.Write("broker.json", R"({"port": "1999"})");
    std::string old = fs::current_path().string();
    // The working directory belongs to the whole process. Both loads run and the old directory is
    // restored before the first ASSERT, because a failed ASSERT returns at once and would leave
    // later tests in a directory that has been removed.
    fs::current_path(dir.Path(""));
    Result<Config> r = LoadConfig("broker.json");
    Result<Config> missing = LoadConfig("other.json");
    fs::current_path(old);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Port, "1999");
    // The message repeats the path as it was given, not made absolute.
    EXPECT_EQ(missing.error().text(), "open other.json: no such file or directory");
}

// ---------------------------------------------------------------------------
// File decoding

TEST(ConfigParse, Fields) {
    // Keys match without regard to case, at the top level and inside nested objects. Unknown keys
    // are skipped with their whole value, however deeply nested, and do not fail the decoding.
    Result<Config> r = ParseConfig(R"({
        "WorkerNum": 8, "HTTPPORT": "8081", "host": "1.2.3.4", "Port": "1884",
        "tlshost": "5.6.7.8", "tlsPort": "8883", "wsPath": "/mqtt", "wsport": "8083",
        "wsTLS": true, "debug": true, "jwtSecret": "s3",
        "TLSINFO": {"Verify": true, "cafile": "ca.pem", "certFile": "c.pem", "KEYFILE": "k.pem"},
        "PLUGINS": {"Auth": "authlocal", "bridge": "Local"},
        "unknown": [1, {"a": {"b": [null]}}], "other": {"x": {"y": {"z": 1}}}
    })");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Config& c = r.value();
    EXPECT_EQ(c.Worker, 8);
    EXPECT_EQ(c.HttpPort, "8081");
    EXPECT_EQ(c.Host, "1.2.3.4");
    EXPECT_EQ(c.Port, "1884");
    EXPECT_EQ(c.TlsHost, "5.6.7.8");
    EXPECT_EQ(c.TlsPort, "8883");
    EXPECT_EQ(c.WsPath, "/mqtt");
    EXPECT_EQ(c.WsPort, "8083");
    EXPECT_TRUE(c.WsTLS);
    EXPECT_TRUE(c.Debug);
    EXPECT_EQ(c.JwtSecret, "s3");
    EXPECT_TRUE(c.TlsInfo.Verify);
    EXPECT_EQ(c.TlsInfo.CaFile, "ca.pem");
    EXPECT_EQ(c.TlsInfo.CertFile, "c.pem");
    EXPECT_EQ(c.TlsInfo.KeyFile, "k.pem");
    // Plug-in names are kept as written: "authlocal" selects the
    // local-database authenticator, "Local" is not the bridge's name.
    EXPECT_EQ(c.Plugins.Auth, "authlocal");
    EXPECT_EQ(c.Plugins.Bridge, "Local");
    // A name that selects nothing is not an error: the result is still ok, with a null pointer for
    // that plug-in.
    auto made = plugin::MakePlugins(c.Plugins.Auth, c.Plugins.Bridge);
    ASSERT_TRUE(made.ok());
    EXPECT_NE(made.value.Auth, nullptr);
    EXPECT_EQ(made.value.Bridge, nullptr);
}

// Shows what decoding alone leaves behind: a worker count of 0 and empty hosts, which check()
// completes later.
TEST(ConfigParse, EmptyObjectGivesEmptyRecord) {
    Result<Config> r = ParseConfig("{}");
    ASSERT_TRUE(r.ok());
    const Config& c = r.value();
    EXPECT_EQ(c.Worker, 0);
    EXPECT_EQ(c.HttpPort, "");
    EXPECT_EQ(c.Host, "");
    EXPECT_EQ(c.Port, "");
    EXPECT_FALSE(c.Debug);
}

TEST(ConfigParse, OrderNullAndMerging) {
    struct Case {
        Case(std::string j, std::string p, std::string c = "", std::string k = "")
            : json(std::move(j)), port(std::move(p)), cert(std::move(c)), key(std::move(k)) {}
        std::string json;
        std::string port;
        std::string cert;
        std::string key;
    };
    // Keys that differ just in case are one key, and the last value wins. A null leaves what was
    // set before, so "1" followed by null stays "1". A repeated object is merged into the earlier
    // one: certFile from the first tlsInfo and keyFile from the second are both kept.
    const Case cases[] = {
        {R"({"port": "1", "PORT": "2"})", "2"},
        {R"({"port": "1", "port": "2"})", "2"},
        {R"({"port": "1", "Port": null})", "1"},
        {R"({"tlsInfo": {"certFile": "c"}, "TlsInfo": {"keyFile": "k"}})", "", "c", "k"},
        {R"({"tlsInfo": {"certFile": "c"}, "tlsInfo": null})", "", "c"},
        {R"({"tlsInfo": {"certFile": "c", "CertFile": "d", "certfile": null}})", "", "d"},
        {R"({"jwtſecret": "x", "port": "3"})", "3"},  // long s folds to s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Result<Config> r = ParseConfig(c.json);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->Port, c.port);
        EXPECT_EQ(r->TlsInfo.CertFile, c.cert);
        EXPECT_EQ(r->TlsInfo.KeyFile, c.key);
    }
    // The long s (U+017F) folds to a plain s, so this key is jwtSecret and not an unknown one.
    EXPECT_EQ(ParseConfig(R"({"jwtſecret": "x"})")->JwtSecret, "x");
}

// Follows the worker count through decoding and completion together. A missing key, null, 0 and -0
// all end as 1024, while -3 is kept, so completion replaces zero and not negative numbers.
TEST(ConfigParse, Worker) {
    struct Case {
        std::string json;
        int64_t worker;
    };
    const Case cases[] = {
        {R"({"workerNum": 0})", 1024},
        {R"({"workerNum": null})", 1024},
        {R"({})", 1024},
        {R"({"workerNum": 12})", 12},
        {R"({"workerNum": -3})", -3},
        {R"({"workerNum": -0})", 1024},
        {R"({"workerNum": 9223372036854775807})", INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Result<Config> r = ParseConfig(c.json);
        ASSERT_TRUE(r.ok()) << r.error().text();
        Config cfg = r.value();
        // check() writes into the record it is called on, so cfg.Worker has to be read after it.
        // It returns an Error that tests false when nothing is wrong.
        EXPECT_FALSE(cfg.check());
        EXPECT_EQ(cfg.Worker, c.worker);
    }
}

TEST(ConfigParse, Errors) {
    struct Case {
        std::string json;
        std::string error;  // exact text, or empty to only require a failure
    };
    // A nested key is reported with its path, as in "tlsInfo.verify". 9223372036854775808 is one
    // more than the largest signed 64-bit number and is refused, not wrapped or rounded. Where the
    // top level is not an object there is no key to name, so the message speaks of the
    // configuration as a whole.
    const Case cases[] = {
        {R"({"workerNum": "8"})", R"(configuration key "workerNum": expected a whole number, found a string)"},
        {R"({"workerNum": 1.5})", R"(configuration key "workerNum": expected a whole number, found 1.5)"},
        {R"({"workerNum": 9223372036854775808})",
         R"(configuration key "workerNum": expected a whole number in 64 bits, found 9223372036854775808)"},
        {R"({"workerNum": true})", R"(configuration key "workerNum": expected a whole number, found true or false)"},
        {R"({"port": 1883})", R"(configuration key "port": expected a string, found a number)"},
        {R"({"debug": "true"})", R"(configuration key "debug": expected true or false, found a string)"},
        {R"({"wsTLS": 1})", R"(configuration key "wsTLS": expected true or false, found a number)"},
        {R"({"tlsInfo": []})", R"(configuration key "tlsInfo": expected an object, found a list)"},
        {R"({"tlsInfo": {"verify": "yes"}})",
         R"(configuration key "tlsInfo.verify": expected true or false, found a string)"},
        {R"({"plugins": "authfile"})", R"(configuration key "plugins": expected an object, found a string)"},
        {R"({"plugins": {"auth": 1}})", R"(configuration key "plugins.auth": expected a string, found a number)"},
        // The first mismatch is reported.
        {R"({"port": 1, "host": 2})", R"(configuration key "port": expected a string, found a number)"},
        {R"([])", "configuration: expected an object, found a list"},
        {R"("x")", "configuration: expected an object, found a string"},
        {"", "configuration is not valid JSON: the text ends before the value is complete"},
        {R"({"port": "1")", "configuration is not valid JSON: the text ends before the value is complete"},
        {R"({"port": "1"} x)", ""},
        {R"({"port": "1",})", ""},
        {R"({port: "1"})", ""},
        {R"({"a": 1} {"b": 2})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Result<Config> r = ParseConfig(c.json);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().text().empty());
        // For these syntax errors the wording is left open; the text must just not be empty.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

// Settings that would otherwise fail silently: a misspelled key is skipped
// and a misspelled plug-in name selects none; each is logged at error level.
TEST(ConfigParse, UnknownKeysAndPluginNamesAreLogged) {
    struct Case {
        std::string json;
        std::vector<std::string> logged;  // substrings of the log; empty: nothing logged
    };
    const Case cases[] = {
        {R"({"prot": "1883"})", {R"("unknown configuration key, ignored")", R"("key":"prot")"}},
        {R"({"tlsInfo": {"certfiel": "c.pem"}})", {R"("key":"tlsInfo.certfiel")"}},
        {R"({"plugins": {"auht": "authlocal"}})", {R"("key":"plugins.auht")"}},
        {R"({"plugins": {"auth": "authlcoal"}})",
         {R"("unknown authenticator name: every client is allowed")", R"("auth":"authlcoal")"}},
        {R"({"plugins": {"bridge": "lcoal"}})",
         {R"("unknown bridge name: no message is stored")", R"("bridge":"lcoal")"}},
        // Known keys in any case, and plug-ins left out or empty, say nothing.
        {R"({"WorkerNum": 2, "PORT": "1", "TLSINFO": {"Verify": false}, "plugins": {"auth": "", "BRIDGE": ""}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Installed before decoding and kept past MakePlugins, because unknown keys are logged by
        // the first and unknown plug-in names by the second.
        LogCapture log;
        Result<Config> r = ParseConfig(c.json);
        ASSERT_TRUE(r.ok()) << r.error().text();
        // The names select the plug-ins when the process is put together.
        auto made = plugin::MakePlugins(r->Plugins.Auth, r->Plugins.Bridge);
        ASSERT_TRUE(made.ok());
        const std::string text = log.Text();
        // For correct settings the log must be completely empty, which also catches a warning with
        // unexpected wording. The rows that expect output allow other text around it.
        if (c.logged.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find(R"("level":"error")"), std::string::npos) << text;
        for (const std::string& want : c.logged) {
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
    }
}

// Whitespace may surround the object; any other text after it is an error, as the "x" row in
// Errors shows.
TEST(ConfigParse, TrailingWhitespaceIsFine) { EXPECT_TRUE(ParseConfig(" \n{\"port\": \"1\"}\n\t ").ok()); }

TEST(ConfigParse, InvalidUtf8InStringsIsReplaced) {
    // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
    // the b would become part of it. The single bad byte is replaced by U+FFFD, which is EF BF BD
    // in UTF-8, and the letters around it survive.
    Result<Config> r = ParseConfig(
        "{\"jwtSecret\": \"a\xff"
        "b\"}");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->JwtSecret,
              "a\xEF\xBF\xBD"
              "b");
}

// ---------------------------------------------------------------------------
// check() and the built-in configuration

TEST(ConfigCheck, Completion) {
    // Nothing is set, so the worker count is completed but both hosts stay empty: an address is
    // filled in just where its port is set.
    Config c;
    EXPECT_FALSE(c.check());
    EXPECT_EQ(c.Worker, 1024);
    EXPECT_EQ(c.Host, "");  // no port, no host
    EXPECT_EQ(c.TlsHost, "");

    // Values already present are kept, including a negative worker count.
    Config n;
    n.Worker = -1;
    n.Port = "1883";
    n.Host = "1.1.1.1";
    EXPECT_FALSE(n.check());
    EXPECT_EQ(n.Worker, -1);
    EXPECT_EQ(n.Host, "1.1.1.1");

    Config p;
    p.Port = "1883";
    EXPECT_FALSE(p.check());
    EXPECT_EQ(p.Host, "0.0.0.0");

    // The TLS listener has its own port and host: setting tlsPort fills in TlsHost and leaves Host
    // empty.
    Config t;
    t.TlsPort = "8883";
    t.TlsInfo.CertFile = "c.pem";
    t.TlsInfo.KeyFile = "k.pem";
    EXPECT_FALSE(t.check());
    EXPECT_EQ(t.TlsHost, "0.0.0.0");
    EXPECT_EQ(t.Host, "");

    // A copy of the completed record, so this also shows that check() can run on a record a second
    // time without overwriting an address.
    Config th = t;
    th.TlsHost = "9.9.9.9";
    EXPECT_FALSE(th.check());
    EXPECT_EQ(th.TlsHost, "9.9.9.9");
}

// Either both files are named or neither is. One alone, in either direction, makes check() return
// an error.
TEST(ConfigCheck, NatsCertificateAndKeyGoTogether) {
    struct Case {
        const char *cert, *key;
        bool ok;
    };
    for (const Case& c :
         {Case{"", "", true}, Case{"c.pem", "k.pem", true}, Case{"c.pem", "", false}, Case{"", "k.pem", false}}) {
        Config cfg;
        // Gives the record a listener, so that the message about a missing one stays out of this
        // test.
        cfg.Port = "1883";
        cfg.Cluster.Tls.CertFile = c.cert;
        cfg.Cluster.Tls.KeyFile = c.key;
        EXPECT_EQ(!cfg.check(), c.ok) << c.cert << "/" << c.key;
    }
}

// Having no listener is logged but is not an error, so check() still succeeds. A WebSocket port on
// its own counts as a listener.
TEST(ConfigCheck, NoListenerAtAllIsLogged) {
    struct Case {
        std::string port, wsPort;
        bool logged;
    };
    const Case cases[] = {{"", "", true}, {"1883", "", false}, {"", "8083", false}};
    for (const Case& c : cases) {
        LogCapture log;
        Config cfg;
        cfg.Port = c.port;
        cfg.WsPort = c.wsPort;
        EXPECT_FALSE(cfg.check());
        EXPECT_EQ(log.Text().find("no MQTT listener is configured") != std::string::npos, c.logged) << log.Text();
    }
}

TEST(ConfigCheck, TlsWithoutFilesFails) {
    // 0 leaves out the certificate, 1 leaves out the key, and 2 sets both and then clears the
    // certificate, so a value emptied later counts as missing too.
    for (int missing = 0; missing < 3; ++missing) {
        LogCapture log;
        Config c;
        c.TlsPort = "8883";
        if (missing != 0) c.TlsInfo.CertFile = "c.pem";
        if (missing != 1) c.TlsInfo.KeyFile = "k.pem";
        if (missing == 2) c.TlsInfo.CertFile.clear();
        Error e = c.check();
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), "tls配置错误，没有证书或密钥文件");
        // The failure comes before completion of the TLS address, so TlsHost is still empty.
        EXPECT_EQ(c.TlsHost, "");
        std::string text = log.Text();
        EXPECT_NE(text.find("tls配置错误，没有证书或密钥文件"), std::string::npos) << text;
        EXPECT_NE(text.find("error"), std::string::npos) << text;
    }
}

// The built-in record is not the same as an empty command line: it has 4096 workers and no HTTP
// port, where the flags give 1024 and "8080".
TEST(ConfigDefault, Values) {
    Config c = DefaultConfig();
    EXPECT_EQ(c.Worker, 4096);
    EXPECT_EQ(c.Host, "0.0.0.0");
    EXPECT_EQ(c.Port, "1883");
    EXPECT_EQ(c.HttpPort, "");
    EXPECT_EQ(c.TlsPort, "");
    EXPECT_EQ(c.TlsHost, "");
    EXPECT_EQ(c.WsPort, "");
    EXPECT_EQ(c.WsPath, "");
    EXPECT_FALSE(c.WsTLS);
    EXPECT_FALSE(c.Debug);
    EXPECT_EQ(c.JwtSecret, "");
    EXPECT_EQ(c.Plugins.Auth, "");
    EXPECT_EQ(c.Plugins.Bridge, "");
}

// ---------------------------------------------------------------------------
// Help

TEST(ConfigHelp, Text) {
    std::string text = HelpText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    // getline drops the newline at the end of a line and yields no extra empty line after the last
    // one. The text opens with a newline, so lines[0] is empty and the usage line is lines[1].
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "使用: quro [options]");
    EXPECT_EQ(lines[3],
              "    -w,  --worker <number>            处理消息的工作节点数, "
              "推荐:客户端数量的十分之一(客户端数量/10). (默认: 1024)");
    EXPECT_EQ(lines[4], "    \t --host <host>                tcp侦听地址. (默认: \"0.0.0.0\")");
    EXPECT_EQ(lines[6], "    -wsp,--wspath <path>              Websocket 侦听路径");
    EXPECT_EQ(lines[11], "    -D                                启用调试");
    EXPECT_EQ(lines[13], "    -h, --help                        显示帮助信息");
}

// 0 stands for keeping everything, and is what a missing key or null gives. A number in quotes is
// refused, not converted.
TEST(ConfigParse, StoreRetentionDaysKeepsEverythingUnlessSet) {
    const struct {
        const char* json;
        int64_t days;
    } cases[] = {{"{}", 0},
                 {R"({"storeRetentionDays": 30})", 30},
                 {R"({"StoreRetentionDays": 7})", 7},
                 {R"({"storeRetentionDays": null})", 0}};
    for (const auto& c : cases) {
        Result<Config> r = ParseConfig(c.json);
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
        EXPECT_EQ(r->StoreRetentionDays, c.days) << c.json;
    }
    EXPECT_FALSE(ParseConfig(R"({"storeRetentionDays": "30"})").ok());
}

// No cluster unless the file names NATS servers, as one comma-separated
// string; the node's name is optional.
TEST(ConfigParse, ClusterSettings) {
    const struct {
        const char* json;
        std::vector<std::string> nats;
        const char* node;
    } cases[] = {
        {"{}", {}, ""},
        {R"({"cluster": null})", {}, ""},
        {R"({"cluster": {"nats": "nats://127.0.0.1:4222", "node": "n1"}})", {"nats://127.0.0.1:4222"}, "n1"},
        {R"({"Cluster": {"NATS": " nats://a:1 , nats://b:2,,"}})", {"nats://a:1", "nats://b:2"}, ""},
    };
    for (const auto& c : cases) {
        Result<Config> r = ParseConfig(c.json);
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
        EXPECT_EQ(r->Cluster.Nats, c.nats) << c.json;
        EXPECT_EQ(r->Cluster.Node, c.node) << c.json;
    }
    EXPECT_FALSE(ParseConfig(R"({"cluster": "nats://a:1"})").ok());
    // A JSON list is refused although the setting holds several servers; it has to be one string.
    EXPECT_FALSE(ParseConfig(R"({"cluster": {"nats": ["nats://a:1"]}})").ok());
    // The timeout is in milliseconds, 5000 when not given. It has a lower bound: 1500 is accepted
    // and 10 is refused while decoding.
    auto timeout = ParseConfig(R"({"cluster": {"nodeTimeout": 1500}})");
    ASSERT_TRUE(timeout.ok());
    EXPECT_EQ(timeout->Cluster.NodeTimeoutMs, 1500);
    EXPECT_EQ(ParseConfig("{}")->Cluster.NodeTimeoutMs, 5000);
    EXPECT_FALSE(ParseConfig(R"({"cluster": {"nodeTimeout": 10}})").ok());
    // How the node proves itself to NATS, and TLS to it.
    auto secured = ParseConfig(R"({"cluster": {"nats": "nats://a:1", "user": "quro", "password": "p w",
        "token": "t", "credentials": "/etc/quro/node.creds",
        "tls": {"caFile": "ca.pem", "certFile": "node.pem", "keyFile": "node.key"}}})");
    ASSERT_TRUE(secured.ok()) << secured.error().text();
    EXPECT_EQ(secured->Cluster.User, "quro");
    EXPECT_EQ(secured->Cluster.Password, "p w");
    EXPECT_EQ(secured->Cluster.Token, "t");
    EXPECT_EQ(secured->Cluster.Credentials, "/etc/quro/node.creds");
    EXPECT_EQ(secured->Cluster.Tls.CaFile, "ca.pem");
    EXPECT_EQ(secured->Cluster.Tls.CertFile, "node.pem");
    EXPECT_EQ(secured->Cluster.Tls.KeyFile, "node.key");
    // On() tells whether TLS to NATS is wanted: true with these files named, false for a
    // configuration without a tls object.
    EXPECT_TRUE(secured->Cluster.Tls.On());
    EXPECT_FALSE(ParseConfig("{}")->Cluster.Tls.On());
    EXPECT_FALSE(ParseConfig(R"({"cluster": {"tls": "yes"}})").ok());
    EXPECT_FALSE(ParseConfig(R"({"cluster": {"password": 12}})").ok());
    // The shared database: a libpq connection string, taken as written.
    EXPECT_EQ(ParseConfig("{}")->Database, "");
    // The spaces and quotes inside the string must survive as they are, since libpq does its own
    // parsing of them.
    auto db = ParseConfig(R"({"database": "host=127.0.0.1 dbname=quro password='a b'"})");
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db->Database, "host=127.0.0.1 dbname=quro password='a b'");
    EXPECT_FALSE(ParseConfig(R"({"database": {"host": "x"}})").ok());
}

// Tokens last seven days unless the file says otherwise (0: no expiry); the
// HTTP API listens on every address unless httpHost names one.
TEST(ConfigParse, TokenLifetimeAndHttpHost) {
    // 604800 is 7 * 24 * 3600 seconds. A null keeps that default and must not turn into 0, which
    // would mean tokens that do not expire.
    const struct {
        const char* json;
        int64_t lifetime;
        const char* host;
    } cases[] = {{"{}", 604800, ""},
                 {R"({"tokenLifetime": 0})", 0, ""},
                 {R"({"TokenLifetime": 3600, "httpHost": "127.0.0.1"})", 3600, "127.0.0.1"},
                 {R"({"tokenLifetime": null, "HTTPHOST": "::1"})", 604800, "::1"}};
    for (const auto& c : cases) {
        Result<Config> r = ParseConfig(c.json);
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
        EXPECT_EQ(r->TokenLifetime, c.lifetime) << c.json;
        EXPECT_EQ(r->HttpHost, c.host) << c.json;
    }
    // The default holds without a file as well, where decoding plays no part.
    EXPECT_EQ(MustConfigure({}).TokenLifetime, 604800);
    for (const char* bad : {R"({"tokenLifetime": -1})", R"({"tokenLifetime": "1"})", R"({"httpHost": 1})"}) {
        EXPECT_FALSE(ParseConfig(bad).ok()) << bad;
    }
    // A negative lifetime is refused while decoding, with a message that names the key, the
    // accepted range and the value found.
    EXPECT_EQ(ParseConfig(R"({"tokenLifetime": -5})").error().text(),
              R"(configuration key "tokenLifetime": expected 0 or more seconds, found -5)");
}

// What one client may hold: safe defaults, each key matched without regard
// to case, 0 lifting a limit, and a negative value refused.
TEST(ConfigParse, ClientLimits) {
    // 1 << 20 is 1048576 bytes, and 256 << 20 is 268435456. The next lines check that the command
    // line and the built-in record carry the same limits as an empty file, so no route leaves a
    // client unlimited by default.
    const ClientLimits defaults = ParseConfig("{}")->Limits;
    EXPECT_EQ(defaults.MaxPacketSize, 1 << 20);
    EXPECT_EQ(defaults.MaxRetainedSize, 1 << 20);
    EXPECT_EQ(defaults.MaxRetainedBytes, int64_t{256} << 20);
    EXPECT_EQ(defaults.MaxAwaitingRel, 1000);
    EXPECT_EQ(defaults.MaxSubscriptions, 30000);
    EXPECT_EQ(MustConfigure({}).Limits.MaxPacketSize, 1 << 20);
    EXPECT_EQ(DefaultConfig().Limits.MaxSubscriptions, 30000);

    // Two cases that are easy to mix up: 0 is stored as 0 and lifts the limit, while null leaves
    // the default of 30000 in place.
    auto r = ParseConfig(R"({"maxPacketSize": 64, "MAXRETAINEDSIZE": 8, "maxretainedbytes": 0,
                             "MaxAwaitingRel": 2, "maxSubscriptions": null})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Limits.MaxPacketSize, 64);
    EXPECT_EQ(r->Limits.MaxRetainedSize, 8);
    EXPECT_EQ(r->Limits.MaxRetainedBytes, 0);
    EXPECT_EQ(r->Limits.MaxAwaitingRel, 2);
    EXPECT_EQ(r->Limits.MaxSubscriptions, 30000);

    // Runs the same two refusals over the five keys, a negative number and a number in quotes, and
    // expects the message to carry the key's own name.
    for (const char* key :
         {"maxPacketSize", "maxRetainedSize", "maxRetainedBytes", "maxAwaitingRel", "maxSubscriptions"}) {
        auto neg = ParseConfig(std::string("{\"") + key + "\": -1}");
        ASSERT_FALSE(neg.ok()) << key;
        EXPECT_EQ(neg.error().text(),
                  std::string("configuration key \"") + key + "\": expected 0 (no limit) or more, found -1");
        EXPECT_FALSE(ParseConfig(std::string("{\"") + key + "\": \"10\"}").ok()) << key;
    }
}

// The WebSocket listener binds every address unless wsHost names one.
TEST(ConfigParse, WsHost) {
    // Decoding leaves the host empty when it is not named. An IPv6 address is kept as written,
    // without brackets, and a value that is not a string is refused.
    EXPECT_EQ(ParseConfig("{}")->WsHost, "");
    EXPECT_EQ(ParseConfig(R"({"WSHOST": "127.0.0.1"})")->WsHost, "127.0.0.1");
    EXPECT_EQ(ParseConfig(R"({"wsHost": "::1", "wsPort": "8083"})")->WsHost, "::1");
    EXPECT_FALSE(ParseConfig(R"({"wsHost": 1})").ok());
}

}  // namespace
}  // namespace quro::config
