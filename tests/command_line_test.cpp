// The command-line grammar of unqvtx as one table: each row an argument list, a
// processor count, and the settings it yields or a usage error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

struct Case {
    std::vector<std::string> args;
    uint32_t processors;
    bool accepted;
    uint32_t threads = 0;       // 0: the default for the processor count
    uint64_t memory = 0;        // 0: the default limit
    const char* input = "-";
    const char* output = "-";
};

constexpr uint64_t MiB = 1048576, GiB = 1073741824;

const Case cases[] = {
    {{}, 12, true},
    {{}, 512, true, 256},
    {{"-", "-"}, 12, true},
    {{"a"}, 12, true, 0, 0, "a"},
    {{"a", "a"}, 12, true, 0, 0, "a", "a"},   // equal names are the entry point's check
    {{"in", "out"}, 12, true, 0, 0, "in", "out"},
    {{"in", "-t", "3", "out"}, 12, true, 3, 0, "in", "out"},
    {{"in", "out", "-m64"}, 12, true, 0, 64 * MiB, "in", "out"},
    {{"a", "b", "c"}, 12, false},

    // Thread setting.
    {{"-t", "8"}, 12, true, 8},
    {{"-t8"}, 12, true, 8},
    {{"-t0008"}, 12, true, 8},
    {{"-t", "256"}, 12, true, 256},
    {{"-t", "0"}, 12, false},
    {{"-t", "000"}, 12, false},
    {{"-t", "257"}, 12, false},
    {{"-t", "8x"}, 12, false},
    {{"-t", ""}, 12, false},
    {{"-t", "+8"}, 12, false},
    {{"-t", " 8"}, 12, false},
    {{"-t"}, 12, false},
    {{"-T", "4"}, 12, false},
    {{"-t", "50%"}, 12, true, 6},
    {{"-t", "1%"}, 12, true, 1},
    {{"-t", "200p"}, 12, true, 24},
    {{"-t", "100%"}, 512, true, 256},
    {{"-t", "65536%"}, 12, true, 256},
    {{"-t", "50P"}, 12, false},
    {{"-t", "50%%"}, 12, false},
    {{"-t", "50%x"}, 12, false},
    {{"-t", "%"}, 12, false},

    // Memory limit.
    {{"-m", "15"}, 12, false},
    {{"-m", "15M"}, 12, false},
    {{"-m", "16"}, 12, true, 0, 16 * MiB},
    {{"-m", "16m"}, 12, true, 0, 16 * MiB},
    {{"-m16M"}, 12, true, 0, 16 * MiB},
    {{"-m", "65536"}, 12, true, 0, 64 * GiB},
    {{"-m", "065536"}, 12, true, 0, 64 * GiB},
    {{"-m", "65537"}, 12, false},   // the digit rule, before any range check
    {{"-m", "99999"}, 12, false},
    {{"-m", "1G"}, 12, true, 0, 1 * GiB},
    {{"-m", "64G"}, 12, true, 0, 64 * GiB},
    {{"-m", "64g"}, 12, true, 0, 64 * GiB},
    {{"-m", "65g"}, 12, false},
    {{"-m", "16MB"}, 12, false},
    {{"-m", "1GB"}, 12, false},
    {{"-m", "16k"}, 12, false},
    {{"-m", "M"}, 12, false},
    {{"-M", "16"}, 12, false},
    {{"-x"}, 12, false},   // unknown letter without a value
    {{"-xy"}, 12, false},

    // The last setting wins; a value is taken whatever it looks like.
    {{"-t", "2", "-t", "5", "-m", "1G", "-m", "32"}, 12, true, 5, 32 * MiB},
    {{"-t", "-5"}, 12, false},
    {{"-m", "--"}, 12, false},

    // "--" ends the options; later arguments are names even if they look like options.
    {{"--", "-t"}, 12, true, 0, 0, "-t"},
    {{"in", "--", "out"}, 12, true, 0, 0, "in", "out"},
    {{"--", "--", "-"}, 12, true, 0, 0, "--", "-"},
    {{"--", "-t", "8"}, 12, true, 0, 0, "-t", "8"},
    {{"a", "b", "--", "c"}, 12, false},
    {{"---"}, 12, false},
};

}  // namespace

TEST(CommandLine, Grammar) {
    for (const Case& c : cases) {
        std::vector<char*> argv;
        std::string program = "unqvtx";
        argv.push_back(program.data());
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        SCOPED_TRACE(::testing::PrintToString(c.args) + " processors " +
                     std::to_string(c.processors));

        Options options;
        int accepted = parseCommandLine((int)argv.size() - 1, argv.data(), c.processors, &options);
        ASSERT_EQ(accepted != 0, c.accepted);
        if (!accepted) continue;
        uint32_t defaultThreads = c.processors < 256 ? c.processors : 256;
        EXPECT_EQ(options.threadCount, c.threads ? c.threads : defaultThreads);
        EXPECT_EQ(options.memoryLimit, c.memory ? c.memory : defaultMemoryLimit);
        EXPECT_STREQ(options.inputName, c.input);
        EXPECT_STREQ(options.outputName, c.output);
    }
}
