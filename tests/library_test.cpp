// The public library: each entry point on the sample container and on damaged ones, the
// result for every kind of failure (memory that cannot be had included), what is delivered
// before a failure, the checks of the options, the version, and a shared library that
// exports nothing but its own names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "crn/crn_layout.h"
#include "qvtx/qvtx.h"
#include "support/container_builder.h"
#include "support/decode_runs.h"
#include "support/program_run.h"

namespace {

// Decodes inputs through three adapters of one signature, viaMemory, viaFiles and viaCallbacks,
// which each turn a call into a Decoded with the result and whatever output came out. The entries
// table lets a test run one input through all three and compare with the sample's expected file or
// with a decodeInMemory reference. Source and Sink hold the state behind the callbacks and can be
// told to fail. Tests that change process-wide state contain it: descriptors 1 and 2 are saved and
// put back, and the address-space limit is set in a forked child.
const std::string examples = std::string(QVTX_SOURCE_DIR) + "/examples/";

struct Decoded {
    qvtx_result result;
    Bytes output;
};

Decoded viaMemory(const Bytes& input, const qvtx_decode_options* options) {
    void* bytes = nullptr;
    // Starts at a value other than 0, so a failing call that leaves the size untouched is caught
    // by the check below.
    size_t size = 12345;
    Decoded decoded = {qvtx_decode_memory(input.data(), input.size(), &bytes, &size, options), {}};
    if (bytes) decoded.output.assign((uint8_t*)bytes, (uint8_t*)bytes + size);
    // The two outputs must agree even after a failure: a null pointer with size 0, or a buffer
    // with at least one byte.
    EXPECT_EQ(bytes == nullptr, size == 0);
    free(bytes);
    return decoded;
}

Decoded viaFiles(const Bytes& input, const qvtx_decode_options* options) {
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    EXPECT_TRUE(in && out);
    EXPECT_EQ(fwrite(input.data(), 1, input.size(), in), input.size());
    // Writing left the position at the end, where the library would see an empty input.
    rewind(in);
    Decoded decoded = {qvtx_decode_file(in, out, options), {}};
    // Neither stream is closed by the library: both can still be used.
    long size = ftell(out);
    // The temporary file began empty at offset 0, so its position after the decode is the number
    // of bytes written.
    decoded.output.resize((size_t)size);
    rewind(out);
    if (size > 0) {
        EXPECT_EQ(fread(decoded.output.data(), 1, (size_t)size, out), (size_t)size);
    }
    fclose(in);
    fclose(out);
    return decoded;
}

// Callbacks that hand over the input a few bytes at a time and fail where told to.
struct Source {
    const Bytes* bytes;
    size_t position;
    size_t piece;
    // An offset of 0 fails the first read that has bytes to give; SIZE_MAX is never passed.
    size_t failAt;        // the read that would pass this offset fails
    bool overfill;        // claims one byte more than asked for
};

long long readSource(void* user, void* buffer, size_t size) {
    Source* source = static_cast<Source*>(user);
    // The buffer is left alone: the impossible count by itself must be refused.
    if (source->overfill) return (long long)size + 1;
    // The smallest of the three wins: asked for 4096 with pieces of 7 and 3 bytes left, it hands
    // over 3. At the end of the input this is 0, which reports the end.
    size_t n = std::min({size, source->piece, source->bytes->size() - source->position});
    if (source->position + n > source->failAt) return -1;
    if (n == 0) return 0;
    memcpy(buffer, source->bytes->data() + source->position, n);
    source->position += n;
    return (long long)n;
}

struct Sink {
    Bytes bytes;
    int writesLeft;       // fails once this reaches 0; negative never
};

int writeSink(void* user, const void* data, size_t size) {
    Sink* sink = static_cast<Sink*>(user);
    if (sink->writesLeft == 0) return 1;
    // With writesLeft at 1 the first write is kept and counts down to 0, and the second fails with
    // nothing kept. A negative count is never changed.
    if (sink->writesLeft > 0) sink->writesLeft--;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    sink->bytes.insert(sink->bytes.end(), bytes, bytes + size);
    return 0;
}

Decoded viaCallbacks(const Bytes& input, const qvtx_decode_options* options) {
    // Pieces of 7 bytes do not line up with the container's 32-bit fields, so the library has to
    // join short reads.
    Source source = {&input, 0, 7, SIZE_MAX, false};
    Sink sink = {{}, -1};
    qvtx_result result = qvtx_decode(readSource, &source, writeSink, &sink, options);
    return {result, sink.bytes};
}

const struct Entry {
    const char* name;
    // PrintsNothingAndLeavesSignalsAlone indexes this table with a fixed 3, so a new entry needs
    // that test's loops and results array widened too.
    Decoded (*decode)(const Bytes&, const qvtx_decode_options*);
} entries[] = {{"memory", viaMemory}, {"files", viaFiles}, {"callbacks", viaCallbacks}};

TEST(Library, EveryEntryPointDecodesTheSampleAndConcatenations) {
    const Bytes sample = readFileBytes(examples + "sample.qvtx");
    const Bytes expected = readFileBytes(examples + "sample.expected");
    ASSERT_FALSE(sample.empty());
    Bytes twice = sample, expectedTwice = expected;
    appendAll(twice, sample);
    appendAll(expectedTwice, expected);
    const qvtx_decode_options oneThread = {1, 16u << 20};
    // A limit of 0 is accepted although 1 is refused as out of range, so 0 leaves the choice to
    // the library.
    const qvtx_decode_options many = {8, 0};
    for (const Entry& entry : entries) {
        // The cast gives the three elements one type; with a bare nullptr the list's type could
        // not be deduced.
        for (const qvtx_decode_options* options : {(const qvtx_decode_options*)nullptr, &oneThread, &many}) {
            SCOPED_TRACE(std::string(entry.name) + (options ? ", options" : ", no options"));
            Decoded once = entry.decode(sample, options);
            EXPECT_EQ(once.result, QVTX_OK) << qvtx_result_text(once.result);
            EXPECT_TRUE(once.output == expected);
            Decoded both = entry.decode(twice, options);
            EXPECT_EQ(both.result, QVTX_OK);
            EXPECT_TRUE(both.output == expectedTwice);
        }
    }
}

TEST(Library, FailuresGiveTheirResultAndWhatCameBefore) {
    const Bytes sample = readFileBytes(examples + "sample.qvtx");
    CrnSample crn;
    ASSERT_TRUE(makeCrnSample({crnFormatDxt1, 32, 32, 2, 1, 16, 7}, &crn));
    // These 26 bytes go into a stored chunk ahead of the bad group, so a failing decode has output
    // to deliver.
    const Bytes head = bytesOf("decoded before the failure");
    const Bytes truncated(sample.begin(), sample.end() - 9);

    const struct {
        const char* name;
        Bytes input;
        // In the last case a raw block of 15 MiB is refused under a limit of 16 MiB: the whole
        // limit is not available to a group's data.
        unsigned long long memoryLimit;
        qvtx_result result;
    } cases[] = {
        {"empty input", {}, 0, QVTX_ERROR_FORMAT},
        {"not a container", bytesOf("plain text, not a container"), 0, QVTX_ERROR_FORMAT},
        {"truncated sample", truncated, 0, QVTX_ERROR_FORMAT},
        {"sample, then a truncated one", [&] {
             Bytes both = sample;
             appendAll(both, truncated);
             return both;
         }(), 0, QVTX_ERROR_FORMAT},
        {"CRN block with a wrong data CRC",
         buildContainer({storedChunkFrame(head), blockGroupFrame({crn.block, withWrongDataCrc(crn.block)})}), 0,
         QVTX_ERROR_CRN},
        {"group over the memory limit",
         buildContainer({storedChunkFrame(head), blockGroupFrame({rawBlock(Bytes(15u << 20, 'r'))})}),
         16u << 20, QVTX_ERROR_MEMORY_LIMIT},
    };
    for (const auto& c : cases) {
        // The bytes that must come out: those of the frames before the failing one, as the
        // decoder's own loop writes them.
        const MemoryDecode reference = decodeInMemory(c.input, 2, c.memoryLimit ? c.memoryLimit : 512u << 20);
        // If the reference decode succeeded, its output would be no measure of what comes before a
        // failure.
        ASSERT_EQ(reference.ok, 0) << c.name;
        // A limit of 0 goes to the library as it is, while the reference decode above is given 512
        // MiB in its place.
        const qvtx_decode_options options = {2, c.memoryLimit};
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(c.name) + " via " + entry.name);
            Decoded decoded = entry.decode(c.input, &options);
            EXPECT_EQ(decoded.result, c.result) << qvtx_result_text(decoded.result);
            EXPECT_TRUE(decoded.output == reference.output) << decoded.output.size();
        }
    }
}

TEST(Library, FailingCallbacksAreReadAndWriteErrors) {
    const Bytes sample = readFileBytes(examples + "sample.qvtx");
    const Bytes expected = readFileBytes(examples + "sample.expected");
    const struct {
        const char* name;
        size_t failAt;
        bool overfill;
        // The case with 1 relies on the sample's output taking at least two writes; delivered in
        // one, it would end in QVTX_OK.
        int writesLeft;
        qvtx_result result;
    } cases[] = {
        {"read fails at the start", 0, false, -1, QVTX_ERROR_READ},
        {"read fails in the middle", sample.size() / 2, false, -1, QVTX_ERROR_READ},
        {"read fails at the last byte", sample.size() - 1, false, -1, QVTX_ERROR_READ},
        {"read claims more than asked", SIZE_MAX, true, -1, QVTX_ERROR_READ},
        {"first write fails", SIZE_MAX, false, 0, QVTX_ERROR_WRITE},
        {"second write fails", SIZE_MAX, false, 1, QVTX_ERROR_WRITE},
    };
    for (const auto& c : cases) {
        Source source = {&sample, 0, 4096, c.failAt, c.overfill};
        Sink sink = {{}, c.writesLeft};
        EXPECT_EQ(qvtx_decode(readSource, &source, writeSink, &sink, nullptr), c.result) << c.name;
        // Whatever was written is the start of the right output.
        ASSERT_LE(sink.bytes.size(), expected.size()) << c.name;
        // std::equal runs over the sink's length, so the size check before it keeps it from
        // reading past the expected bytes. An empty sink passes, as when the first write fails.
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), expected.begin())) << c.name;
    }
}

TEST(Library, OptionsOutOfRangeAndMissingArgumentsAreUsageErrors) {
    const Bytes sample = readFileBytes(examples + "sample.qvtx");
    // The accepted ranges are 1 to 256 threads and 16 MiB to 64 GiB, both ends included, besides a
    // limit of 0. The values here lie outside: 257 threads, 16777215 bytes, or one byte over 64
    // GiB.
    const qvtx_decode_options bad[] = {
        {257, 0}, {1, 1}, {1, (16u << 20) - 1}, {1, (64ull << 30) + 1}, {~0u, ~0ull},
    };
    for (const qvtx_decode_options& options : bad) {
        for (const Entry& entry : entries) {
            Decoded decoded = entry.decode(sample, &options);
            EXPECT_EQ(decoded.result, QVTX_ERROR_USAGE) << entry.name << " " << options.threads << " "
                                                        << options.memory_limit;
            EXPECT_TRUE(decoded.output.empty());
        }
    }
    const qvtx_decode_options edges[] = {{256, 16u << 20}, {1, 64ull << 30}};
    for (const qvtx_decode_options& options : edges) EXPECT_EQ(viaMemory(sample, &options).result, QVTX_OK);

    void* output = nullptr;
    size_t size = 0;
    EXPECT_EQ(qvtx_decode_memory(nullptr, 1, &output, &size, nullptr), QVTX_ERROR_USAGE);
    EXPECT_EQ(qvtx_decode_memory(sample.data(), sample.size(), nullptr, &size, nullptr), QVTX_ERROR_USAGE);
    EXPECT_EQ(qvtx_decode_memory(sample.data(), sample.size(), &output, nullptr, nullptr), QVTX_ERROR_USAGE);
    EXPECT_EQ(qvtx_decode_file(nullptr, stdout, nullptr), QVTX_ERROR_USAGE);
    EXPECT_EQ(qvtx_decode(nullptr, nullptr, writeSink, nullptr, nullptr), QVTX_ERROR_USAGE);
    // readSource would dereference its null user pointer, so the missing write callback must be
    // noticed before the first read.
    EXPECT_EQ(qvtx_decode(readSource, nullptr, nullptr, nullptr, nullptr), QVTX_ERROR_USAGE);
}

TEST(Library, ResultTextsAndVersion) {
    std::set<std::string> texts;
    for (int r = QVTX_OK; r <= QVTX_ERROR_RESOURCES; r++) texts.insert(qvtx_result_text((qvtx_result)r));
    // The count comes out right only if no two results share a text and the values run from 0
    // without a gap. A result added after QVTX_ERROR_RESOURCES needs both bounds moved.
    EXPECT_EQ(texts.size(), (size_t)QVTX_ERROR_RESOURCES + 1);

    EXPECT_STREQ(qvtx_version(), QVTX_VERSION_STRING);
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", QVTX_VERSION_MAJOR, QVTX_VERSION_MINOR, QVTX_VERSION_PATCH);
    EXPECT_STREQ(qvtx_version(), expected);
    // The programs say the same version.
    for (const char* program : {QVTX_PATH, CRNSYNTH_PATH}) {
        ProgramResult run = runProgram(program, {"--version"}, {});
        EXPECT_EQ(run.status, 0) << program;
        std::string text(run.output.begin(), run.output.end());
        // The space and newline around the version make the match exact: 1.2.3 would not be found
        // in 11.2.3 or 1.2.34.
        EXPECT_NE(text.find(std::string(" ") + QVTX_VERSION_STRING + "\n"), std::string::npos) << text;
    }
}

// A host's process stays its own: nothing is printed on its standard streams, and the
// dispositions of SIGPIPE and SIGXFSZ (which the programs ignore) are left as they were.
TEST(Library, PrintsNothingAndLeavesSignalsAlone) {
    const Bytes sample = readFileBytes(examples + "sample.qvtx");
    const Bytes damaged(sample.begin(), sample.begin() + sample.size() / 2);
    struct sigaction pipeBefore, sizeBefore, pipeAfter, sizeAfter;
    // A null new action only queries the disposition and changes nothing.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipeBefore), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &sizeBefore), 0);
    // Text already buffered by the test framework must reach the real streams now, or it would
    // land in the capture and count as the library's.
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    FILE* capture = tmpfile();
    ASSERT_TRUE(capture && savedOut >= 0 && savedErr >= 0);
    dup2(fileno(capture), 1);
    dup2(fileno(capture), 2);
    // Every entry point on the whole sample and on its first half.
    qvtx_result results[2][3];
    // Results are only stored here and checked after the streams are restored, since a failed
    // check would print into the capture.
    for (int i = 0; i < 3; i++) {
        results[0][i] = entries[i].decode(sample, nullptr).result;
        results[1][i] = entries[i].decode(damaged, nullptr).result;
    }
    // Anything the library left in the stdio buffers is pushed into the capture before the
    // descriptors are switched back.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    // The offset of the file's end is its size, so 0 means that not a byte was written to either
    // stream.
    EXPECT_EQ(lseek(fileno(capture), 0, SEEK_END), 0) << "the library printed something";
    fclose(capture);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(results[0][i], QVTX_OK) << entries[i].name;
        EXPECT_EQ(results[1][i], QVTX_ERROR_FORMAT) << entries[i].name;
    }
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipeAfter), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &sizeAfter), 0);
    EXPECT_EQ(pipeAfter.sa_handler, pipeBefore.sa_handler);
    EXPECT_EQ(sizeAfter.sa_handler, sizeBefore.sa_handler);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the sanitizers by macros and Clang through __has_feature. That query sits in its
// own nested #if because a compiler without it could not parse the call.
#define LIBRARY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LIBRARY_TEST_SANITIZED 1
#endif
#endif

#ifndef LIBRARY_TEST_SANITIZED
// The process's address space now, in bytes; 0 if it cannot be read.
uint64_t addressSpaceBytes() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    uint64_t kb = 0;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "VmSize:", 7) == 0) kb = strtoull(line + 7, nullptr, 10);
    fclose(status);
    // The kernel gives the figure in units of 1024 bytes: 8192 becomes 8388608.
    return kb << 10;
}
#endif

// A group that fits the memory limit but not the memory the process can have: the result
// is a want of resources, not a fault of the input.
TEST(Library, MemoryThatCannotBeHadIsAResourceError) {
#ifdef LIBRARY_TEST_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#else
    Bytes input = buildContainer({}, false);
    // A group header by hand: one block, then its nine 32-bit fields, eight of them 0 and the last
    // claiming 419430400 bytes. That is 40 bytes in all, with no data after them.
    appendU32(input, 1);
    for (int k = 0; k < 8; k++) appendU32(input, 0);
    appendU32(input, 400u << 20);   // stream data that is never there
    // The lowered hard limit could not in general be raised again, so it is set in a child and the
    // test process keeps its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit;
        // The child may grow by 64 MiB beyond what it uses already, far less than the 400 MiB the
        // group claims.
        limit.rlim_cur = limit.rlim_max = addressSpaceBytes() + (64u << 20);
        // Status 100 keeps a limit that could not be set apart from the library's own results.
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
        const qvtx_decode_options options = {1, 0};
        void* output = nullptr;
        size_t size = 0;
        // The result travels as the exit status. _exit skips the exit handlers and the flushing of
        // stdio buffers copied from the parent, which would print their text twice.
        _exit((int)qvtx_decode_memory(input.data(), input.size(), &output, &size, &options));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, for example by abort after an uncaught exception, fails here
    // instead of passing for a result.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), (int)QVTX_ERROR_RESOURCES) << qvtx_result_text((qvtx_result)WEXITSTATUS(status));
    // Without the limit the same input is only cut short.
    EXPECT_EQ(viaMemory(input, nullptr).result, QVTX_ERROR_FORMAT);
#endif
}

// Only the public names leave either library, so a host's own symbols never clash with
// the decoder's internals. Weak definitions (templates of the C++ library) may stay.
TEST(Library, LibrariesExportOnlyPublicNames) {
    // A new public function has to be added here as well, or both libraries fail the comparison.
    const std::set<std::string> expected = {"qvtx_version", "qvtx_result_text", "qvtx_decode",
                                            "qvtx_decode_file", "qvtx_decode_memory"};
    const struct {
        const char* name;
        std::string command;
    } libraries[] = {
        {"shared", std::string("nm -D --defined-only '") + QVTX_SHARED_LIBRARY + "' 2>/dev/null"},
        {"static", std::string("nm -g --defined-only '") + QVTX_STATIC_LIBRARY + "' 2>/dev/null"},
    };
    for (const auto& library : libraries) {
        FILE* listing = popen(library.command.c_str(), "r");
        ASSERT_NE(listing, nullptr);
        std::set<std::string> exported;
        char line[512];
        while (fgets(line, sizeof line, listing)) {
            char address[64], kind[8], name[400];
            // A symbol line has three fields: address, kind and name. The archive's member
            // headings and blank lines give fewer and are skipped, as are the weak kinds W and V.
            if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3 && strcmp(kind, "W") != 0 &&
                strcmp(kind, "V") != 0)
                exported.insert(name);
        }
        // A failing nm also ends here, and the skip leaves the whole test, so the remaining
        // library is not looked at either.
        if (pclose(listing) != 0) GTEST_SKIP() << "nm is not available";
        EXPECT_EQ(exported, expected) << library.name;
    }
}

}  // namespace
