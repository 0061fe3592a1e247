// Where the last lines of a log begin, its files scanned backwards from the
// newest, the way kx log scans them: against the plain answer of splitting
// the whole text into lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "log_files.h"

namespace {

// The last `wanted` lines of the text, a last line without its newline
// counted: the model.
std::string last_lines(const std::string& text, uint64_t wanted)
{
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size();) {
        starts.push_back(at);
        size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (wanted >= starts.size())
        return text;
    return wanted == 0 ? "" : text.substr(starts[starts.size() - wanted]);
}

// The files scanned newest first until the start is found, then what is
// shown from there on: kx log's walk.
std::string shown(const testsupport::TempDir& dir, const std::vector<std::string>& files, uint64_t wanted)
{
    std::vector<int> fds;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = dir / ("f" + std::to_string(i));
        testsupport::write_file(path, files[i]);
        fds.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    TailScan scan;
    scan.wanted = wanted;
    size_t first = files.size();
    while (first > 0 && !scan.reached)
        EXPECT_TRUE(scan_back(fds[--first], scan));
    std::string out;
    for (size_t i = first; i < files.size(); ++i) {
        size_t from = i == first && scan.reached ? static_cast<size_t>(scan.offset) : 0;
        out += files[i].substr(from);
    }
    for (int fd : fds)
        close(fd);
    return out;
}

TEST(LogTail, LastLinesAcrossFilesAsInTheWholeText)
{
    const std::string block_line = std::string(4095, 'x') + "\n";   // one read block exactly
    const std::vector<std::vector<std::string>> logs = {
        {"a\nb\nc\n"},
        {"a\nb\nc"},                            // the last line unfinished
        {"\n\n\n"},                             // empty lines are lines
        {""},
        {"a\nb\n", "", "c\nd\n", "e\n"},        // an empty file between
        {"one\n", "two\n", "three\n", ""},      // current just rotated
        {"a\n" + block_line + "b\n", block_line + block_line, "c"},
        {std::string(10000, 'y') + "\n"},       // a line longer than a block
    };
    for (const auto& files : logs) {
        std::string whole;
        for (const auto& f : files)
            whole += f;
        for (uint64_t wanted : {0, 1, 2, 3, 4, 10}) {
            SCOPED_TRACE("log of " + std::to_string(files.size()) + " files [" + whole.substr(0, 40) +
                         "...], " + std::to_string(wanted) + " lines");
            testsupport::TempDir dir;
            EXPECT_EQ(shown(dir, files, wanted), last_lines(whole, wanted));
        }
    }
}

TEST(LogTail, OlderFileNamesAreKxlogs)
{
    EXPECT_TRUE(is_older_file("old.00000000000000000001"));
    EXPECT_TRUE(is_older_file("old.18446744073709551615"));
    for (const char* name : {"current", "lock", "old.1", "old.0000000000000000000x", "old.000000000000000000001",
                             "new.00000000000000000001", "old.00000000000000000001.tmp"})
        EXPECT_FALSE(is_older_file(name)) << name;
}

}  // namespace
