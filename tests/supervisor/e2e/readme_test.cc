// The README's example session of kx.master, run for real: its commands are
// sent through the FIFO, and the log and status file it shows must be what
// the supervisor writes, pids and times masked. An example that drifts from
// the program fails here.
#include "kx_fixture.h"

#include <regex>
#include <sstream>

namespace kxe2e {
namespace {

struct Example {
    std::vector<std::string> commands;
    std::string log;
    std::string status;
};

// The fenced blocks that follow the example's marker comment, in order.
std::vector<std::string> blocks_after(const std::string& text, const std::string& marker, size_t count)
{
    std::vector<std::string> blocks;
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return blocks;
    std::istringstream in(text.substr(at));
    std::string line, block;
    bool inside = false;
    while (blocks.size() < count && std::getline(in, line)) {
        if (line.starts_with("```")) {
            if (inside)
                blocks.push_back(block);
            block.clear();
            inside = !inside;
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

bool read_example(Example& example, std::string* why)
{
    const std::string readme = read_file(KX_README);
    std::vector<std::string> blocks = blocks_after(readme, "<!-- kx.master example", 3);
    if (blocks.size() != 3) {
        *why = "the example's three blocks were not found in " KX_README;
        return false;
    }
    static const std::regex command("echo '([^']*)' > /kox/var/run/kx\\.ctl");
    std::istringstream lines(blocks[0]);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, command)) {
            *why = "not a command of the example: " + line;
            return false;
        }
        example.commands.push_back(m[1]);
    }
    example.log = blocks[1];
    example.status = blocks[2];
    return true;
}

using Readme = KxMaster;

TEST_F(Readme, ExampleSessionIsWhatTheSupervisorDoes)
{
    Example example;
    std::string why;
    ASSERT_TRUE(read_example(example, &why)) << why;
    ASSERT_FALSE(example.commands.empty());
    for (const auto& line : parse_status(example.status))
        add_service(line.at(0), kSleep);
    launch();
    for (const auto& command : example.commands)
        send(command + "\n");
    EXPECT_TRUE(wait_masked_status(mask_status(example.status)))
        << "README:\n" << example.status << "written:\n" << status();
    sync();
    EXPECT_EQ(mask_log(log_without_syncs()), mask_log(example.log));
    // Masking must not hide a malformed example line.
    EXPECT_EQ(mask_status(example.status).find("MALFORMED"), std::string::npos) << example.status;
}

}  // namespace
}  // namespace kxe2e
