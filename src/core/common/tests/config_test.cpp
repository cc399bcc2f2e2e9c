/*
 * Checks how a configuration is found, loaded and brought up to date on disk, using real files in
 * temporary folders. A load picks the folder, reads the file, merges its values over the defaults
 * and rewrites the file when the result differs, keeping a copy first if the user's content would
 * be lost. Most failures are seen from three sides: the configuration still ends up loaded, the
 * bytes on disk are compared, and the log or the load report gives the reason. Environment
 * variables and the logger are process-wide, so scoped objects change them and put them back. The
 * last test adds a second thread to show that loads respect the folder lock.
 */
#include "sorvik/common/config.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/common/file_lock.hpp"
#include "sorvik/test_support/temp_folder.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace {

using nlohmann::json;
using sorvik::test_support::log_capture;
using sorvik::test_support::temp_folder;
namespace config = sorvik::common::config;
using ::testing::Contains;
using ::testing::HasSubstr;

// A small loadable configuration.
struct sample_config {
    // Set by both from_json and skip, so a true value after a load shows that the load finished
    // with the object, whether from a document or with defaults.
    bool loaded = false;
    std::string name = "default";
    std::int64_t interval = 1000;
    bool debug = false;

    json to_json() const {
        return {{"connection", {{"name", name}}}, {"poll", {{"interval", interval}}}, {"debug", debug}};
    }
    bool from_json(const json& j) {
        // Accepts one document only: a second call returns false and changes nothing.
        if (loaded) {
            return false;
        }
        namespace sj = sorvik::common::json;
        // Each reader gets the current value as its fallback, so an absent key or one of the wrong
        // type leaves the default in place. {"poll": {"interval": 250}, "debug": "yes"} gives
        // interval 250 and leaves debug false.
        name = sj::string_or(j, "/connection/name", name);
        interval = sj::number_or<std::int64_t>(j, "/poll/interval", interval);
        debug = sj::boolean_or(j, "/debug", debug);
        loaded = true;
        return true;
    }
    void skip() { loaded = true; }
};

// Sets or clears an environment variable for one scope.
class scoped_env {
public:
    scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
        // The old text is copied before the variable changes, since the pointer from getenv may
        // not outlive setenv. An unset variable leaves old_ empty, which the destructor takes as
        // "unset it again".
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~scoped_env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConfigFolder, RootsAndFallbacks) {
    temp_folder dir;
    {
        scoped_env appdata("APPDATA", (dir.path() / "user").string());
        scoped_env programdata("PROGRAMDATA", (dir.path() / "sys").string());
        EXPECT_EQ(config::folder(false), dir.path() / "user" / "Sorvik");
        EXPECT_EQ(config::folder(true), dir.path() / "sys" / "Sorvik");
        // Asking for the folder does not create it; that is left to the load.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "user"));
    }
    {
        scoped_env appdata("APPDATA", std::nullopt);
        scoped_env programdata("PROGRAMDATA", std::nullopt);
        scoped_env xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
        EXPECT_EQ(config::folder(false), dir.path() / "xdg" / "Sorvik");
        // With PROGRAMDATA unset, the system-wide request falls back to the same XDG folder as the
        // per-user one.
        EXPECT_EQ(config::folder(true), dir.path() / "xdg" / "Sorvik");
        // This second object for the same variable saves the value set by xdg. Destruction runs in
        // reverse order, so that value is restored first and the value from before the test last.
        scoped_env xdg_off("XDG_CONFIG_HOME", std::nullopt);
        scoped_env home("HOME", (dir.path() / "home").string());
        EXPECT_EQ(config::folder(false), dir.path() / "home" / ".config" / "Sorvik");
    }
}

TEST(ConfigFolder, NoRootUsesPrivateTempFolder) {
    temp_folder dir;
    scoped_env appdata("APPDATA", std::nullopt);
    scoped_env xdg("XDG_CONFIG_HOME", std::nullopt);
    scoped_env home("HOME", std::nullopt);
    scoped_env tmp("TMPDIR", dir.path().string());
    // The effective user id is part of the name, so each user gets a separate folder under a
    // shared temporary directory.
    const auto expected = dir.path() / ("sorvik-" + std::to_string(::geteuid()));
    {
        log_capture capture;
        // Unlike the other roots, this one is created by the call itself, as the mode check below
        // relies on.
        EXPECT_EQ(config::folder(false), expected);
        EXPECT_THAT(capture.messages(), Contains("APPDATA environment variable not found: using temp directory"));
    }
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symbolic link and report on its target.
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    // The mask leaves only the permission bits: 0700 gives access to the owner and to nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Loading from there works like any folder.
    sample_config cfg;
    EXPECT_TRUE(config::load(config::folder(false), "viewer", true, cfg));
    EXPECT_TRUE(std::filesystem::exists(expected / "viewer-config.json"));

    // A planted link in its place is refused, never followed.
    std::filesystem::remove_all(expected);
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", expected);
    {
        log_capture capture;
        // An empty path is the answer when no folder can be used. The load below accepts it,
        // reports success and works with the defaults, writing nothing into the link's target.
        EXPECT_TRUE(config::folder(false).empty());
        EXPECT_EQ(capture.count_containing("no usable temp directory"), 1u);
    }
    sample_config refused;
    EXPECT_TRUE(config::load(config::folder(false), "viewer", true, refused));
    EXPECT_TRUE(refused.loaded);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "viewer-config.json"));
}

TEST(ConfigFilePath, JoinsName) {
    EXPECT_EQ(config::file_path("/data/Sorvik", "sorvik-view"),
              std::filesystem::path("/data/Sorvik/sorvik-view-config.json"));
}

// Gives each test a fresh folder with one file name, so the name "viewer" passed to load must stay
// in step with file().
class ConfigLoad : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return dir_.path() / "Sorvik"; }
    std::filesystem::path file() const { return folder() / "viewer-config.json"; }
    // Reads the file anew on each call, so it shows what is on disk and not what a configuration
    // object holds.
    json saved() const {
        json j;
        EXPECT_TRUE(sorvik::common::json::read_file(file(), j));
        return j;
    }
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the load that follows.
    void write(const std::string& text) const {
        std::filesystem::create_directories(folder());
        std::ofstream(file(), std::ios::trunc) << text;
    }
    temp_folder dir_;
};

TEST_F(ConfigLoad, FirstStartCreatesFolderAndDefaultFile) {
    // With APPDATA set to the fixture's folder, config::folder(false) gives the same path as
    // folder(), so saved() reads the file this load created.
    scoped_env appdata("APPDATA", dir_.path().string());
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(config::folder(false), "viewer", true, cfg));
    EXPECT_TRUE(cfg.loaded);
    EXPECT_EQ(saved(), sample_config().to_json());
    const auto messages = capture.messages();
    // The count and the positions together fix the whole log of a first start: separators at 0, 3
    // and 6, creation between the first two, loading between the last two.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0], "---------------------");
    EXPECT_THAT(messages[1], HasSubstr("default config: {\"connection\""));
    EXPECT_EQ(messages[2], "config file not found: creating config file(" + file().string() + ") with default values");
    EXPECT_EQ(messages[3], "=====================");
    EXPECT_EQ(messages[4], "loaded config file: " + file().string());
    EXPECT_THAT(messages[5], HasSubstr("loaded config json: {"));
    EXPECT_EQ(messages[6], "---------------------");
    EXPECT_THAT(capture.lines()[1].text, HasSubstr("[LOC] src/core/common/include/sorvik/common/config.hpp#L"));
}

TEST_F(ConfigLoad, MergesSubsetAndRewritesOnceOnly) {
    // Each part of the document meets a different rule: the interval is kept, the unknown key
    // dropped, the string for debug replaced by the default, and the connection added.
    write(R"({"poll": {"interval": 250}, "unknown": 1, "debug": "yes"})");
    {
        sample_config cfg;
        log_capture capture;
        EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
        EXPECT_EQ(cfg.interval, 250);
        EXPECT_EQ(cfg.name, "default");
        EXPECT_FALSE(cfg.debug);
        EXPECT_EQ(capture.count_containing("active config has more values than the one saved: updating to the latest"),
                  1u);
    }
    const json after = saved();
    EXPECT_EQ(after, (json{{"connection", {{"name", "default"}}}, {"poll", {{"interval", 250}}}, {"debug", false}}));
    {
        // The second load starts from the rewritten file, which now matches the active
        // configuration, so there must be no further update.
        sample_config cfg;
        log_capture capture;
        EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
        EXPECT_EQ(capture.count_containing("active config has more values"), 0u);
    }
}

TEST_F(ConfigLoad, NumbersCompareByValue) {
    // The file holds 250.0 and the configuration gives 250. Numbers of different kinds but equal
    // value count as the same, so the file needs no update.
    write(R"({"connection": {"name": "x"}, "poll": {"interval": 250.0}, "debug": true})");
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    EXPECT_EQ(cfg.interval, 250);
    EXPECT_EQ(capture.count_containing("active config has more values"), 0u);
}

TEST_F(ConfigLoad, BrokenFileKeepsDefaultsAndStaysUntouched) {
    // An empty file, a document with a comment in it and one that ends too early all take the same
    // path: defaults in memory, and the bytes on disk unchanged.
    for (const std::string text : {"", "{\"poll\": {\"interval\": 5} // note\n}", "{"}) {
        write(text);
        sample_config cfg;
        log_capture capture;
        EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
        EXPECT_TRUE(cfg.loaded);
        EXPECT_EQ(cfg.interval, 1000);
        EXPECT_THAT(capture.messages(),
                    Contains("unable to read config file(" + file().string() + "): using default values"));
        EXPECT_EQ(sorvik::test_support::temp_folder::read_path(file()), text);
    }
}

// A file that gives no document is never rewritten, and the report says why
// (a cut apart from any other fault) and names the copy an earlier rewrite
// kept beside it; so the window can say it.
TEST_F(ConfigLoad, AFileThatGivesNoDocumentIsReportedAndLeftAsItIs) {
    using kind = sorvik::common::json::read_failure::kind;
    struct row {
        std::string text;
        kind what;
        bool earlier_copy;
    };
    // The first two rows share their text and differ only in the copy beside the file, so the
    // earlier copy must not alter how the fault is classed. Text that ends inside the object is
    // cut, no text is empty, and a complete but wrong document is invalid.
    const std::vector<row> rows = {
        {"{\"connection\": {\"name\": \"lab\"}, \"poll\": {\"interval\": 12", kind::cut, false},
        {"{\"connection\": {\"name\": \"lab\"}, \"poll\": {\"interval\": 12", kind::cut, true},
        {"", kind::empty, false},
        {"{\"poll\": }", kind::invalid, false},
    };
    for (const row& r : rows) {
        write(r.text);
        // Clears the copy made for an earlier row; otherwise the rows after the second would
        // report one they did not set up.
        std::filesystem::remove(config::backup_path(file()));
        if (r.earlier_copy) {
            std::ofstream(config::backup_path(file())) << "{}";
        }
        sample_config cfg;
        config::load_report report;
        EXPECT_TRUE(config::load(folder(), "viewer", true, cfg, &report));
        EXPECT_EQ(cfg.interval, 1000) << r.text;
        EXPECT_EQ(cfg.name, "default") << r.text;
        EXPECT_EQ(report.file, file());
        EXPECT_EQ(report.unreadable.what, r.what) << r.text;
        // With no copy present the report holds an empty path, not the path where a copy would be.
        EXPECT_EQ(report.earlier_copy, r.earlier_copy ? config::backup_path(file()) : std::filesystem::path())
            << r.text;
        EXPECT_EQ(report.unwritten, config::load_report::write_step::none) << r.text;
        EXPECT_EQ(temp_folder::read_path(file()), r.text) << "left as it is";
    }
    write(R"({"connection": {"name": "x"}, "poll": {"interval": 5}, "debug": true})");
    config::load_report report;
    sample_config cfg;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg, &report));
    // A file that reads well and needs no change leaves nothing to report.
    EXPECT_FALSE(report.any());
}

// A write the load needs that does not reach the folder is reported with the
// system's reason: the default file, the copy of the user's bytes, the file
// brought up to date. A name at the system's limit takes no temporary file
// beside it (nor a copy), whoever runs the test.
TEST_F(ConfigLoad, WritesThatDoNotReachTheFolderAreReported) {
    // "-config.json" has 12 characters, so 243 letters bring the file name to exactly 255. The
    // file itself can be created, but a name with anything added, such as ".bak", is too long.
    const std::string name(255 - std::string("-config.json").size(), 'n');
    const auto long_file = config::file_path(folder(), name);
    using step = config::load_report::write_step;
    struct row {
        std::optional<std::string> text;  // none: no file
        step unwritten;
    };
    // Each row stops at a different write: no file needs the default one, absent keys alone need
    // an update without a copy, and the wrong type for debug needs the copy first, so the load
    // gets no further than that.
    const std::vector<row> rows = {
        {std::nullopt, step::create},
        {R"({"poll": {"interval": 250}})", step::update},
        {R"({"poll": {"interval": 250}, "debug": "yes"})", step::copy},
    };
    for (const row& r : rows) {
        std::filesystem::create_directories(folder());
        std::filesystem::remove(long_file);
        if (r.text) {
            std::ofstream(long_file) << *r.text;
        }
        sample_config cfg;
        config::load_report report;
        EXPECT_TRUE(config::load(folder(), name, true, cfg, &report));
        EXPECT_EQ(report.unwritten, r.unwritten) << r.text.value_or("no file");
        EXPECT_EQ(report.unwritten_reason, "File name too long") << r.text.value_or("no file");
        EXPECT_EQ(report.unreadable.what, sorvik::common::json::read_failure::kind::none);
        if (r.text) {
            // The failed write does not undo the reading: the value from the file is in use, and
            // the file keeps its old bytes.
            EXPECT_EQ(cfg.interval, 250);
            EXPECT_EQ(temp_folder::read_path(long_file), *r.text);
        }
    }
}

TEST_F(ConfigLoad, MissingFileWithoutCreation) {
    sample_config cfg;
    log_capture capture;
    // The false argument turns off creation of the file; the load still succeeds and marks the
    // configuration as loaded.
    EXPECT_TRUE(config::load(folder(), "viewer", false, cfg));
    EXPECT_TRUE(cfg.loaded);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_THAT(capture.messages(), Contains("config file(" + file().string() + ") not found: using default values"));
}

TEST_F(ConfigLoad, FolderThatCannotBeCreated) {
    // A regular file in the middle of the path makes creating the folder fail whatever permissions
    // the test runs with.
    std::ofstream(dir_.path() / "blocker") << "x";
    const auto bad = dir_.path() / "blocker" / "Sorvik";
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(bad, "viewer", true, cfg));
    EXPECT_TRUE(cfg.loaded);
    EXPECT_THAT(capture.messages(), Contains("failed to create folder(" + bad.string() + "): using default values"));
}

TEST_F(ConfigLoad, DefaultFileThatCannotBeWritten) {
    // A folder where the file should be: neither creatable nor readable.
    std::filesystem::create_directories(file());
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    EXPECT_TRUE(cfg.loaded);
    // One message is expected although the path can be neither written nor read: the two faults do
    // not each announce the defaults.
    EXPECT_EQ(capture.count_containing("using default values"), 1u);
}

// A file the program must change for more than missing keys: the user's bytes
// go to the backup first, and each replaced or dropped key gets one warning.
TEST_F(ConfigLoad, ChangedFileIsBackedUpWithOneWarningPerKey) {
    struct row {
        const char* name;
        std::string text;
        std::vector<std::string> warnings;
    };
    // An unknown key is named by its full path, and an array in place of the object is reported
    // once as a whole, not element by element.
    const std::vector<row> rows = {
        {"wrong type",
         R"({"connection": {"name": "x"}, "poll": {"interval": 5}, "debug": "yes"})",
         {"config value /debug = \"yes\""}},
        {"unknown keys",
         R"({"connection": {"name": "x", "port": 1}, "poll": {"interval": 5}, "debug": true, "extra": [1]})",
         {"config key /connection/port = 1 is unknown", "config key /extra = [1] is unknown"}},
        {"array document", R"([1, 2, 3])", {"config value (the whole document) = [1,2,3]"}},
    };
    for (const row& r : rows) {
        // The copy from the previous row must go, or it could stand in for one this load did not
        // make.
        std::filesystem::remove(folder() / "viewer-config.json.bak");
        write(r.text);
        sample_config cfg;
        log_capture capture;
        EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
        EXPECT_EQ(temp_folder::read_path(folder() / "viewer-config.json.bak"), r.text) << r.name;
        // After the rewrite the file equals the active configuration, so the unknown keys are gone
        // from it and survive only in the copy.
        EXPECT_EQ(saved(), cfg.to_json()) << r.name;
        for (const std::string& w : r.warnings) {
            EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, w), 1u) << r.name << ": " << w;
        }
        // One warning containing "config " is expected beyond those for the keys, so the row with
        // two unknown keys must count 3. The numbers are unsigned: a count of 0 would wrap to a
        // huge value and fail too.
        EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "config ") - 1, r.warnings.size()) << r.name;
        EXPECT_EQ(capture.count_containing("the file as it was is kept in " + file().string() + ".bak"), 1u) << r.name;
    }
}

TEST_F(ConfigLoad, AddingMissingKeysMakesNoBackup) {
    // The one key present has a valid value, so the rewrite only adds to the file and loses
    // nothing of the user's.
    write(R"({"poll": {"interval": 250}})");
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    EXPECT_EQ(saved(), cfg.to_json());
    EXPECT_FALSE(std::filesystem::exists(folder() / "viewer-config.json.bak"));
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, ""), 0u);
}

TEST_F(ConfigLoad, WithoutABackupTheFileIsLeftAlone) {
    // The number 7 is the wrong type for debug, so bringing the file up to date would discard a
    // user's value and requires a copy first.
    const std::string text = R"({"poll": {"interval": 250}, "debug": 7})";
    write(text);
    // A folder where the backup would go: it cannot be written.
    std::filesystem::create_directories(folder() / "viewer-config.json.bak");
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    // The good value is still used for this run even though the file could not be brought up to
    // date.
    EXPECT_EQ(cfg.interval, 250);
    EXPECT_EQ(temp_folder::read_path(file()), text);
    EXPECT_EQ(capture.count_containing("the file is left as it is"), 1u);
}

// Deep nesting is refused before anything walks the document, the file stays
// as it is, and no log line quotes more than 4 KiB of it.
TEST_F(ConfigLoad, DeepOrHugeDocumentsAreRefusedOrQuotedInPart) {
    struct row {
        const char* name;
        std::string text;
        const char* warning;
    };
    const std::string deep = "{\"poll\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // One level over the limit, so the row fails if the comparison is off by one.
    const std::string just_too_deep = std::string(257, '[') + std::string(257, ']');
    const std::string long_token = "{\"poll\": " + std::string(1 << 20, 'x') + "}";
    const std::vector<row> rows = {
        {"100000 levels", deep, "is nested deeper than 256 levels"},
        {"257 levels", just_too_deep, "is nested deeper than 256 levels"},
        {"a 1 MiB bad token", long_token, "failed to parse json from file("},
    };
    for (const row& r : rows) {
        write(r.text);
        sample_config cfg;
        log_capture capture;
        EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
        EXPECT_EQ(cfg.interval, 1000) << r.name;
        EXPECT_EQ(capture.count_containing(r.warning), 1u) << r.name;
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both texts,
        // which can be over a megabyte here.
        EXPECT_TRUE(temp_folder::read_path(file()) == r.text) << r.name;
        for (const std::string& m : capture.messages()) {
            // 4096 bytes are for the quoted part and 200 for the words and the path around it.
            EXPECT_LT(m.size(), 4096u + 200u) << r.name;
        }
    }
    // 256 levels are still a document (here of the wrong kind for "poll").
    write("{\"poll\": " + std::string(255, '[') + std::string(255, ']') + "}");
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    // The object is one level and the 255 arrays inside it make 256, exactly the limit, so the
    // document must pass the depth check.
    EXPECT_EQ(capture.count_containing("nested deeper"), 0u);
    // Past the depth check the array is treated like any other value of the wrong type: one
    // warning, quoting how it begins.
    EXPECT_EQ(capture.count_containing("config value /poll = [[[["), 1u);
}

// An unknown key's name is the file's text too: its warning quotes it in part.
TEST_F(ConfigLoad, LongUnknownKeyNamesAreQuotedInPart) {
    const std::string key(1 << 20, 'k');
    // The same 1 MiB name stands once inside "poll" and once at the top, with the values 1 and 2,
    // so each warning can be told apart by its path and by its value.
    write(R"({"poll": {"interval": 250, ")" + key + R"(": 1}, ")" + key + R"(": 2})");
    sample_config cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    EXPECT_EQ(cfg.interval, 250);
    EXPECT_EQ(saved(), cfg.to_json());
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "config key /poll/kkkk"), 1u);
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "config key /kkkk"), 1u);
    // The shortened name must not swallow what follows it: the value and the outcome still stand
    // after the mark for the bytes left out.
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "more bytes) = 1 is unknown: dropped"), 1u);
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "more bytes) = 2 is unknown: dropped"), 1u);
    for (const std::string& m : capture.messages()) {
        EXPECT_LT(m.size(), 4096u + 200u) << m.substr(0, 80);
    }
}

TEST_F(ConfigLoad, TheLoadedDocumentIsQuotedInPart) {
    // to_json is not virtual, so this one hides the base's and is used only where the object is
    // handled as big_config. from_json is inherited and ignores "blob".
    struct big_config : sample_config {
        json to_json() const {
            json j = sample_config::to_json();
            j["blob"] = std::string(100000, 'b');
            return j;
        }
    } cfg;
    log_capture capture;
    EXPECT_TRUE(config::load(folder(), "viewer", true, cfg));
    for (const std::string& m : capture.messages()) {
        EXPECT_LT(m.size(), 4096u + 200u);
    }
    // A first start logs the document twice, as the default configuration and as the loaded one,
    // and both must be shortened.
    EXPECT_EQ(capture.count_containing("more bytes)"), 2u);
}

}  // namespace

namespace {

// Two copies of the program starting at once: a load that comes while the
// other copy writes the file waits for it, and takes what it wrote rather
// than writing its defaults over it.
TEST(ConfigLoadTwoCopies, ALoadWhileAnotherCopyWritesTheFileWaitsAndTakesWhatItWrote) {
    temp_folder dir;
    // Created before the thread starts and destroyed after it is joined, so the logger is not
    // swapped while the load is logging.
    log_capture capture(sorvik::common::log::debug);
    // Held in an optional so that the lock can be released in the middle of the test with reset,
    // not at the end of the scope.
    std::optional<sorvik::common::file_lock::folder_guard> other;
    other.emplace(dir.path(), std::chrono::milliseconds{0});
    ASSERT_TRUE(other->held());
    sample_config c;
    // c belongs to the thread until join; the checks read it only after that.
    std::thread starting([&] { config::load(dir.path(), "app", true, c); });
    // The load waits for the folder: the other copy writes its file meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds{10});
    while (!capture.contains("is locked by another copy of the program: waiting") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // Sampled while this test still holds the folder, so it shows that the load was waiting before
    // the other copy's file was written.
    const bool waited = capture.contains("is locked by another copy of the program: waiting");
    sample_config theirs;
    theirs.name = "the other copy's";
    ASSERT_TRUE(sorvik::common::json::write_file(config::file_path(dir.path(), "app"), theirs.to_json()));
    // Released only after the file is complete: a load let in earlier would find no file and
    // create one with its defaults.
    other.reset();
    starting.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(c.name, "the other copy's");
    json stored;
    ASSERT_TRUE(sorvik::common::json::read_file(config::file_path(dir.path(), "app"), stored));
    // c took the other copy's name, and the file still equals that copy's document, so the waiting
    // load put nothing of its own over it.
    EXPECT_EQ(stored, theirs.to_json());
}

}  // namespace
