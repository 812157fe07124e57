// In-process and child-process decoding for the reliability tests.
#include "support/decode_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/frame_loop.h"
#include "crn/crc16.h"
#include "crnsynth/synth_params.h"
#include "pack/crn_model.h"
#include "support/program_run.h"

// Runs the decoder for tests in two ways and makes CRN blocks to feed it. decodeInMemory calls the
// frame loop directly between two memory streams. runChild spawns a program and polls it until it
// ends, noting how it ended, whether its time ran out and how much memory it used; runChildOnBytes
// puts a temporary input file in front of that. The sample functions go from a shape to writer
// settings, then to a CRN file and its model streams, which withWrongDataCrc can alter afterwards.
extern char** environ;

MemoryDecode decodeInMemory(const Bytes& input, uint32_t threads, uint64_t memoryLimit) {
    MemoryDecode result = {0, {}, noDecodeFailure()};
    // fmemopen refuses an empty buffer: a one-byte buffer read to its end stands in.
    Bytes copy = input.empty() ? Bytes{0} : input;
    FILE* in = fmemopen(copy.data(), copy.size(), "rb");
    if (!in) return result;
    if (input.empty()) fgetc(in);
    char* bytes = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&bytes, &size);
    if (!out) {
        fclose(in);
        return result;
    }
    result.ok = runFrameLoop(in, out, threads, memoryLimit, &result.failure);
    fclose(in);
    // Closing the stream flushes it and settles bytes and size, so both are read only after this.
    // The buffer then belongs to this function, which must free it.
    fclose(out);
    result.output.assign(bytes, bytes + size);
    free(bytes);
    return result;
}

namespace {

// VmHWM of a process that is still alive, in KiB; -1 if it cannot be read.
long residentHighWaterKb(pid_t pid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/status", (int)pid);
    FILE* file = fopen(name, "r");
    if (!file) return -1;
    long kb = -1;
    char line[256];
    // From a line such as "VmHWM:   5120 kB", strtol skips the blanks after the six-character
    // label and stops at the unit, giving 5120.
    while (fgets(line, sizeof line, file))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
    fclose(file);
    return kb;
}

}  // namespace

ChildRun runChild(const std::string& path, const std::vector<std::string>& args, int inFd,
                  int outFd, double seconds, const std::function<void()>& started) {
    ChildRun run = {-1, 0, false, 0};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    else posix_spawn_file_actions_addclose(&actions, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    // Ignored signals stay ignored across exec. Without this reset, a test runner that ignores
    // SIGPIPE would pass that on, and the child would see write errors instead of ending by the
    // signal.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ) == 0) {
        // posix_spawn returns once the program runs in its own memory. Stopping it as it
        // exits lets its high-water mark be read before that memory is gone; the rusage
        // figure would also count the memory of the process that spawned it.
        const bool traced = ptrace(PTRACE_SEIZE, pid, nullptr, (void*)PTRACE_O_TRACEEXIT) == 0;
        long highWaterKb = -1;
        if (started) started();
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int wstatus = 0;
        rusage usage = {};
        for (;;) {
            pid_t waited = wait4(pid, &wstatus, WNOHANG | __WALL, &usage);
            if (waited == pid && WIFSTOPPED(wstatus)) {
                int deliver = 0;
                // An exit stop is only measured and resumed. A stop for an ordinary signal has to
                // hand that signal on, because continuing a traced process with 0 swallows it.
                if ((wstatus >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) highWaterKb = residentHighWaterKb(pid);
                else if (WSTOPSIG(wstatus) != SIGTRAP) deliver = WSTOPSIG(wstatus);
                ptrace(PTRACE_CONT, pid, nullptr, (void*)(long)deliver);
                continue;
            }
            if (waited == pid) break;
            if (waited < 0 && errno != EINTR) break;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative and the sum still holds: from 10.9 s to
            // 11.1 s it is 1 - 0.8 = 0.2 s.
            double elapsed = (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9;
            if (!run.timedOut && elapsed > seconds) {
                // The flag prevents a second kill, and the loop goes on until wait4 has reaped the
                // child. The run then shows SIGKILL and status -1, unless the child ended by
                // itself just before.
                run.timedOut = true;
                kill(pid, SIGKILL);
            }
            const timespec pause = {0, 500000};
            nanosleep(&pause, nullptr);
        }
        if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
        else if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
        run.peakRssKb = traced && highWaterKb >= 0 ? highWaterKb : usage.ru_maxrss;
    } else if (started) {
        // The callback runs after a failed spawn too, so work that a caller hangs on it is done
        // either way.
        started();
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

ChildRun runChildOnBytes(const std::string& path, const std::vector<std::string>& args,
                         const Bytes& input, double seconds) {
    std::string dir = makeTempDir();
    std::string inPath = dir + "/stdin";
    writeFileBytes(inPath, input);
    int inFd = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildRun run = runChild(path, args, inFd, outFd, seconds);
    close(inFd);
    close(outFd);
    unlink(inPath.c_str());
    rmdir(dir.c_str());
    return run;
}

void crnSampleParams(const CrnSampleShape& shape, SynthParams* params) {
    // The defaults go in first, as they would otherwise overwrite the shape's values.
    defaultSynthParams(params);
    params->seed = shape.seed;
    params->format = shape.format;
    params->width = shape.width;
    params->height = shape.height;
    params->levelCount = shape.levelCount;
    params->faceCount = shape.faceCount;
    for (int kind = 0; kind < 4; kind++) params->paletteCounts[kind] = shape.paletteEntries;
}

bool makeCrnSample(const CrnSampleShape& shape, CrnSample* sample) {
    SynthParams params;
    crnSampleParams(shape, &params);
    return makeCrnSampleWith(params, sample);
}

bool makeCrnSampleWith(const SynthParams& params, CrnSample* sample) {
    GrowBuffer file = {};
    CrnModel model = {};
    // The steps stop at the first failure, and sample is written only when all three succeed, so a
    // failed call leaves it as it was.
    bool ok = synthParamsValid(&params) && synthesizeCrn(&params, &file) &&
              modelCrnFile(file.data, file.size, &model, nullptr) == crnModelOk;
    if (ok) {
        sample->file.assign(file.data, file.data + file.size);
        for (int k = 0; k < streamsPerBlock; k++) {
            const GrowBuffer& stream = model.streams[k];
            sample->block.streams[k].assign(stream.data, stream.data + stream.size);
        }
        freeCrnModel(&model);
    }
    freeGrowBuffer(&file);
    return ok;
}

ContainerBlock withWrongDataCrc(ContainerBlock block) {
    Bytes& stored = block.streams[8];
    // Byte 11 is the low half of the data CRC, and the header CRC covers everything from byte 6 to
    // the header's end, this byte included. With size bytes 0x00 0x4A the header has 74 bytes and
    // the new sum runs over 68 of them. The block came by value, so the caller's copy keeps its
    // CRCs.
    stored[11] ^= 1;
    const uint32_t headerSize = (uint32_t)stored[2] << 8 | stored[3];
    const uint16_t crc = crc16(stored.data() + 6, headerSize - 6);
    stored[4] = (uint8_t)(crc >> 8);
    stored[5] = (uint8_t)crc;
    return block;
}
