// unqvtx end to end on hand-built containers: what it writes and its exit status for
// stored chunks, raw blocks, concatenated containers, every malformed frame, truncation,
// the memory budget, and the rules for opening its input and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container/block_job.h"
#include "container/frame_loop.h"
#include "support/container_builder.h"
#include "support/program_run.h"

namespace {

const std::string unqvtx = UNQVTX_PATH;

// The low byte of i * 7 repeats every 256 bytes, so i >> 9 shifts the pattern by one every 512 and
// makes a dropped, doubled or swapped piece show. With seed 3, byte 0 is 3, byte 1 is 10, byte 256
// is 3 again, but byte 512 is 4.
Bytes filled(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = (uint8_t)(seed + i * 7 + (i >> 9));
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) appendAll(out, part);
    return out;
}

Bytes u32(uint32_t value) {
    Bytes out;
    appendU32(out, value);
    return out;
}

// With no frames and no end marker only the eight signature bytes are left, ready for hand-made
// frames to follow or to be cut short.
Bytes signature() { return buildContainer({}, false); }

// A block group frame cut after `keep` bytes.
ContainerFrame truncated(const ContainerFrame& frame, size_t keep) {
    // `keep` must not exceed the frame's size, since the iterator range is not checked.
    return bytesFrame(Bytes(frame.bytes.begin(), frame.bytes.begin() + keep));
}

// Takes pairs of stream index and contents. Streams that are not listed stay empty, and which
// streams are empty decides whether a block is raw, CRN or invalid.
ContainerBlock blockWith(std::initializer_list<std::pair<int, Bytes>> streams) {
    ContainerBlock block;
    for (const auto& s : streams) block.streams[s.first] = s.second;
    return block;
}

struct DecodeCase {
    const char* name;
    Bytes input;
    int status;
    Bytes output;   // exactly what must have been written, also on failure
    // Last and defaulted, so that most cases can leave it out and run with the default settings
    // from standard input to standard output.
    std::vector<std::string> args = {};
};

void expectDecodes(const std::vector<DecodeCase>& cases) {
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = runProgram(unqvtx, c.args, c.input);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, c.status);
        // Sizes are compared on their own so that a mismatch reports two numbers; the contents, up
        // to several megabytes, are only compared as true or false.
        EXPECT_EQ(result.output.size(), c.output.size());
        EXPECT_TRUE(result.output == c.output);
    }
}

}  // namespace

// Raw blocks read the same either way, so the layout is checked on the cursors directly.
TEST(Framing, StreamsAreLaidOutStreamMajor) {
    // Zeroed, so each cursor starts with a null pointer and size 0. Only the sizes are filled in
    // here; pointStreamsIntoGroup must derive each data pointer from them.
    BlockJob jobs[2] = {};
    const uint32_t sizes[2][9] = {{1, 2, 1, 0, 0, 0, 0, 0, 1}, {3, 0, 1, 0, 0, 0, 0, 2, 1}};
    for (int j = 0; j < 2; j++)
        for (int k = 0; k < 9; k++) jobs[j].streams.streams[k].size = sizes[j][k];
    // Stream 0 of blocks 0 and 1, stream 1 of block 0, stream 2 of both, ...
    const Bytes data = bytesOf("a" "BBB" "cc" "d" "E" "FF" "g" "H");
    // The call gets no length, so the buffer must hold the sum of all sizes: 5 bytes for block 0
    // and 7 for block 1, the 12 bytes of `data`.
    pointStreamsIntoGroup(jobs, 2, data.data());

    auto text = [](const ByteCursor& c) { return std::string(c.data, c.data + c.size); };
    EXPECT_EQ(text(jobs[0].streams.streams[0]), "a");
    EXPECT_EQ(text(jobs[1].streams.streams[0]), "BBB");
    EXPECT_EQ(text(jobs[0].streams.streams[1]), "cc");
    EXPECT_EQ(text(jobs[0].streams.streams[2]), "d");
    EXPECT_EQ(text(jobs[1].streams.streams[2]), "E");
    EXPECT_EQ(text(jobs[1].streams.streams[7]), "FF");
    EXPECT_EQ(text(jobs[0].streams.streams[8]), "g");
    EXPECT_EQ(text(jobs[1].streams.streams[8]), "H");
    // An empty stream points at the running position, never at null.
    EXPECT_EQ(jobs[1].streams.streams[1].data, data.data() + 6);
    // Streams 0 to 2 of both blocks take 4 + 2 + 2 = 8 bytes and streams 3 to 6 none, so the empty
    // stream 7 of block 0 shares offset 8 with the "FF" of block 1.
    EXPECT_EQ(jobs[0].streams.streams[7].data, data.data() + 8);

    // The test builder lays streams out the same way.
    std::vector<ContainerBlock> blocks(2);
    blocks[0] = blockWith({{0, bytesOf("a")}, {1, bytesOf("cc")}, {2, bytesOf("d")}, {8, bytesOf("g")}});
    blocks[1] = blockWith({{0, bytesOf("BBB")}, {2, bytesOf("E")}, {7, bytesOf("FF")}, {8, bytesOf("H")}});
    const Bytes frame = blockGroupFrame(blocks).bytes;
    // The stream data ends the frame, behind the block count and two tables of nine sizes, so only
    // the last 12 bytes are compared.
    EXPECT_EQ(Bytes(frame.end() - data.size(), frame.end()), data);
}

TEST(Framing, ValidContainersDecodeToTheirContents) {
    const Bytes abc = bytesOf("abc");
    const std::vector<ContainerBlock> twoRaw = {rawBlock(bytesOf("AB")), rawBlock(bytesOf("CDE"))};
    const Bytes mixed = buildContainer({storedChunkFrame(abc), blockGroupFrame(twoRaw),
                                        storedChunkFrame(bytesOf("z"))});
    // Spelled out byte by byte: the signature, a count of 0 that marks a stored chunk, its length
    // 3 and "abc", then a count of 1 that opens a block group. The lines below add sizes of 0 for
    // streams 0 to 7, size 2 for stream 8, the bytes "xy" and the end marker.
    const Bytes exampleHex = {0x51, 0x56, 0x54, 0x58, 0x0D, 0x0A, 0x1A, 0x01, 0, 0, 0, 0, 3, 0,
                              0, 0, 0x61, 0x62, 0x63, 1, 0, 0, 0};
    Bytes example = exampleHex;
    for (int k = 0; k < 8; k++) appendAll(example, u32(0));
    appendAll(example, concat({u32(2), {0x78, 0x79}, u32(0xFFFFFFFF)}));

    // Two raw blocks as the decoder sees them: all nine sizes of block 0, then block 1,
    // then the data of stream 8 for block 0 and block 1 back to back.
    Bytes handMade = concat({signature(), u32(2)});
    for (int k = 0; k < 8; k++) appendAll(handMade, u32(0));
    appendAll(handMade, u32(2));
    for (int k = 0; k < 8; k++) appendAll(handMade, u32(0));
    appendAll(handMade, concat({u32(3), bytesOf("xyPQR"), u32(0xFFFFFFFF)}));

    // 8192 is the largest block count a group may have. Each block holds its own index, low byte
    // first (block 300 is 44, 1), so a lost or misplaced block changes the output.
    std::vector<ContainerBlock> many;
    Bytes manyOut;
    for (int i = 0; i < 8192; i++) {
        many.push_back(rawBlock({(uint8_t)i, (uint8_t)(i >> 8)}));
        appendAll(manyOut, many.back().streams[8]);
    }
    // The first is the largest stored chunk allowed. The second is one byte more, which only a raw
    // block can carry, and leaves a single byte for the second piece of stream data.
    const Bytes mib = filled(1048576, 3);
    const Bytes mibPlus = filled(1048577, 5);

    expectDecodes({
        {"signature and end marker only", buildContainer({}), 0, {}},
        {"the documented example", example, 0, bytesOf("abcxy")},
        {"stored chunks and a raw group", mixed, 0, bytesOf("abcABCDEz")},
        {"raw blocks laid out stream-major", handMade, 0, bytesOf("xyPQR")},
        {"two containers back to back", concat({mixed, buildContainer({storedChunkFrame(abc)})}),
         0, bytesOf("abcABCDEzabc")},
        {"empty container between two", concat({mixed, buildContainer({}), mixed}), 0,
         bytesOf("abcABCDEzabcABCDEz")},
        {"stored chunk of the largest size", buildContainer({storedChunkFrame(mib)}), 0, mib},
        {"stream data of one piece", buildContainer({blockGroupFrame({rawBlock(mib)})}), 0, mib},
        {"stream data of two pieces", buildContainer({blockGroupFrame({rawBlock(mibPlus)})}), 0,
         mibPlus},
        {"group of the most blocks", buildContainer({blockGroupFrame(many)}), 0, manyOut},
        {"settings on the command line", mixed, 0, bytesOf("abcABCDEz"),
         {"-t", "1", "-m", "16", "-", "-"}},
    });
}

// Nearly every case puts a sound chunk before the bad part. The expected "abc" then proves both
// that completed frames are written and that nothing of the failing frame is.
TEST(Framing, InvalidInputStopsAfterTheCompletedFrames) {
    const Bytes abc = bytesOf("abc");
    const ContainerFrame chunk = storedChunkFrame(abc);
    // This frame has 81 bytes: 4 for the count, 36 for the sizes of each block and 5 of data.
    // Keeping 4 + 36 + 10 ends inside the second block's sizes, and keeping 4 + 72 + 4 loses just
    // the last data byte.
    const ContainerFrame group = blockGroupFrame({rawBlock(bytesOf("AB")), rawBlock(bytesOf("CDE"))});
    const Bytes good = buildContainer({chunk});
    // The end marker stands where a frame's block count would, so 0xFFFFFFFE is still read as a
    // count and fails for being above 8192.
    const Bytes end = u32(0xFFFFFFFF);
    const Bytes sig = signature();

    std::vector<ContainerBlock> sixth;
    for (int i = 0; i < 5; i++) sixth.push_back(rawBlock(bytesOf("ok")));
    // Data in stream 0 beside stream 8 makes this block, index 5, invalid. The five sound blocks
    // before it must not reach the output either, so kinds have to be checked for the whole group
    // before any of it is written.
    sixth.push_back(blockWith({{0, bytesOf("x")}, {8, bytesOf("y")}}));
    sixth.push_back(rawBlock(bytesOf("ok")));

    // Cases that cut a frame short also drop the end marker; otherwise its four bytes would be
    // taken for the missing ones and the input would not end at the cut.
    expectDecodes({
        {"empty input", {}, 1, {}},
        {"short signature", Bytes(sig.begin(), sig.end() - 1), 1, {}},
        {"wrong signature", concat({bytesOf("QVTX\r\n\x1a\x02"), end}), 1, {}},
        {"no frame count", signature(), 1, {}},
        {"no end marker", buildContainer({chunk}, false), 1, abc},
        {"frame count cut short", concat({buildContainer({chunk}, false), {0xFF, 0xFF}}), 1, abc},
        {"stored chunk of 0 bytes", buildContainer({chunk, bytesFrame(concat({u32(0), u32(0)}))}),
         1, abc},
        {"stored chunk above the largest",
         buildContainer({chunk, bytesFrame(concat({u32(0), u32(1048577), filled(1048577, 1)}))}),
         1, abc},
        {"stored chunk length cut short", buildContainer({chunk, bytesFrame({0, 0, 0, 0, 3, 0})}, false),
         1, abc},
        {"stored chunk data cut short", buildContainer({chunk, truncated(chunk, 10)}, false), 1, abc},
        {"count just above the largest group", buildContainer({chunk, bytesFrame(u32(8193))}), 1, abc},
        {"count just below the end marker", buildContainer({chunk, bytesFrame(u32(0xFFFFFFFE))}), 1,
         abc},
        {"size table cut short", buildContainer({chunk, truncated(group, 4 + 36 + 10)}, false), 1,
         abc},
        {"stream data cut short", buildContainer({chunk, truncated(group, 4 + 72 + 4)}, false), 1,
         abc},
        {"all sizes zero", buildContainer({chunk, blockGroupFrame({ContainerBlock{}})}), 1, abc},
        {"block with stream 8 empty",
         buildContainer({chunk, blockGroupFrame({rawBlock(abc), blockWith({{4, abc}})})}), 1, abc},
        {"block with another stream besides stream 8",
         buildContainer({chunk, blockGroupFrame({blockWith({{7, abc}, {8, abc}})})}), 1, abc},
        {"stream 2 alone makes a CRN block, which fails its header check",
         buildContainer({chunk, blockGroupFrame({blockWith({{2, abc}})})}), 1, abc},
        {"block 5 invalid: nothing of its group is written", buildContainer({chunk, blockGroupFrame(sixth)}),
         1, abc},
        {"stray byte after the end marker", concat({good, {0x51}}), 1, abc},
        {"partial signature after the end marker", concat({good, bytesOf("QVTX\r\n")}), 1, abc},
        {"wrong signature after the end marker", concat({good, bytesOf("QVTY\r\n\x1a\x01"), end}), 1,
         abc},
        {"second container unfinished", concat({good, signature()}), 1, abc},
    });
}

TEST(Framing, GroupsMustFitTheMemoryBudget) {
    // -t 2 -m 16: 10,485,760 bytes per group, less 904 per block, for the stream sizes.
    const std::vector<std::string> args = {"-t", "2", "-m", "16"};
    // 10,485,760 less 1,808 leaves 10,483,952 bytes. `big` takes all but 20 of them, so a second
    // block of 20 bytes fits exactly and one of 21 is over by one.
    const uint64_t room = 10485760 - 2 * 904;
    const Bytes big = filled(room - 20, 9);
    const Bytes first = bytesOf("first");
    // The chunk in front is written before the group is refused, so a refusal shows as status 1
    // with only "first" in the output.
    auto twoBlocks = [&](size_t tail) {
        return buildContainer({storedChunkFrame(first),
                               blockGroupFrame({rawBlock(big), rawBlock(filled(tail, 1))})});
    };
    expectDecodes({
        {"exactly the room", twoBlocks(20), 0, concat({first, big, filled(20, 1)}), args},
        {"one byte over the room", twoBlocks(21), 1, first, args},
        {"the same group under the default limit", twoBlocks(21), 0,
         concat({first, big, filled(21, 1)})},
    });
}

namespace {

// A directory that lives as long as the object. An ASSERT that fails returns from the test, and
// the destructor still removes everything.
struct TempDir {
    std::string path = makeTempDir();
    std::string file(const char* name) const { return path + "/" + name; }
    ~TempDir() {
        // The path goes to a shell in single quotes, so it must not contain one itself.
        std::string command = "rm -rf '" + path + "'";
        // The empty branch uses the result, which some C libraries have the compiler warn about
        // when it is dropped; a failed removal does not fail the test.
        if (system(command.c_str()) != 0) {}
    }
};

const Bytes sampleInput = buildContainer({storedChunkFrame(bytesOf("hello"))});

}  // namespace

TEST(Opening, NamedFilesAndStandardStreams) {
    TempDir dir;
    writeFileBytes(dir.file("in"), sampleInput);

    ProgramResult named = runProgram(unqvtx, {dir.file("in"), dir.file("out")}, {});
    EXPECT_EQ(named.status, 0);
    EXPECT_TRUE(named.output.empty());
    EXPECT_EQ(readFileBytes(dir.file("out")), bytesOf("hello"));
    struct stat status;
    ASSERT_EQ(stat(dir.file("out").c_str(), &status), 0);
    // Only the owner's read and write bits are checked, because the umask of whoever runs the test
    // decides the others.
    EXPECT_EQ(status.st_mode & 0600, 0600u);

    ProgramResult fromStdin = runProgram(unqvtx, {"-", dir.file("out2")}, sampleInput);
    EXPECT_EQ(fromStdin.status, 0);
    EXPECT_EQ(readFileBytes(dir.file("out2")), bytesOf("hello"));

    ProgramResult toStdout = runProgram(unqvtx, {dir.file("in")}, {});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.output, bytesOf("hello"));

    // Failure after creating the output leaves it there with what was written.
    writeFileBytes(dir.file("bad"), concat({sampleInput, {0}}));
    ProgramResult failed = runProgram(unqvtx, {dir.file("bad"), dir.file("out3")}, {});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(readFileBytes(dir.file("out3")), bytesOf("hello"));
}

TEST(Opening, RefusalsLeaveFilesAsTheyWere) {
    TempDir dir;
    const std::string in = dir.file("in");
    // The named input and standard input both hold a valid container, so bad contents cannot be
    // what makes a run with `in` fail.
    writeFileBytes(in, sampleInput);
    writeFileBytes(dir.file("existing"), bytesOf("keep"));
    // The target does not exist, so opening the output through this link would create it; the case
    // therefore checks that the target is absent, not the link.
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("existing").c_str(), dir.file("link2").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string absent;   // a file that must not have been created
    };
    // Status 1 stands for a file that cannot be opened or read, status 2 for a wrong command line.
    // In "equal names" the file does not exist, so getting 2 and not 1 shows that the names are
    // compared before the input is opened. The missing input and the directory show that no output
    // is created until the input has proved usable.
    const Case cases[] = {
        {"existing output", {in, dir.file("existing")}, 1, ""},
        {"output through a dangling symbolic link", {in, dir.file("link")}, 1, dir.file("target")},
        {"output through a symbolic link to a file", {in, dir.file("link2")}, 1, ""},
        {"missing input", {dir.file("missing"), dir.file("new1")}, 1, dir.file("new1")},
        {"input is a directory", {dir.file("subdir"), dir.file("new2")}, 1, dir.file("new2")},
        {"equal names", {dir.file("same"), dir.file("same")}, 2, dir.file("same")},
        {"usage error", {"-t", "0", in, dir.file("new3")}, 2, dir.file("new3")},
        {"third name", {in, dir.file("new4"), "x"}, 2, dir.file("new4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = runProgram(unqvtx, c.args, sampleInput);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.output.empty());
        if (!c.absent.empty()) {
            EXPECT_FALSE(fileExists(c.absent));
        }
    }
    // Covers two cases at once: the output named directly and the one reached through link2, which
    // would both overwrite this file.
    EXPECT_EQ(readFileBytes(dir.file("existing")), bytesOf("keep"));
}

// The two names are equal as text, but each "-" means a standard stream, so the rule against equal
// names must not apply.
TEST(Opening, DashDashIsNotTheEqualNamesError) {
    ProgramResult result = runProgram(unqvtx, {"-", "-"}, sampleInput);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, bytesOf("hello"));
}

TEST(Opening, WriteToAClosedPipeFailsWithStatus1) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end has to be closed before the program starts. While any process still held it,
    // the pipe would have a reader and this short output would fit in its buffer without an error.
    close(fds[0]);
    ProgramResult result = runProgramOnFd(unqvtx, {}, sampleInput, fds[1]);
    close(fds[1]);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default; signal 0
    // with status 1 shows that the program reported the failed write itself.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
}
