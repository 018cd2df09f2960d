// SHA-256 throughput of our digest next to the `openssl dgst -sha256` command
// over the same 50 MiB, measured in one run so the figures compare directly.
#include "platform/crypto.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t buffer_size = 50u << 20;

const std::string& buffer() {
    static const std::string data = [] {
        std::string bytes(buffer_size, '\0');
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        return bytes;
    }();
    return data;
}

// A temporary file removed at exit.
class TempFile {
public:
    explicit TempFile(std::string_view contents) {
        char name[] = "/tmp/qs-crypto-bench-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        close(fd);
        path_ = name;
        std::ofstream(path_, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    ~TempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const TempFile& big_file() {
    static const TempFile file(buffer());
    return file;
}

const TempFile& empty_file() {
    static const TempFile file("");
    return file;
}

// Runs `openssl dgst -sha256` on `path` (a mkstemp name: no shell quoting
// needed) and gives the hex digest and the wall time taken.
bool openssl_dgst(const std::string& path, std::string& hex, double& seconds) {
    const std::string command = "openssl dgst -sha256 -r " + path + " 2>/dev/null";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!read || status != 0) return false;
    hex = std::string(line).substr(0, 64);
    return true;
}

void BM_Sha256(benchmark::State& state) {
    const std::string& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(qs::platform::sha256(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// As files and downloads are hashed: in 1 MiB pieces.
void BM_Sha256Incremental(benchmark::State& state) {
    const std::string_view data = buffer();
    constexpr std::size_t piece = 1u << 20;
    for (auto _ : state) {
        qs::platform::Sha256 digester;
        for (std::size_t at = 0; at < data.size(); at += piece) digester.update(data.substr(at, piece));
        benchmark::DoNotOptimize(digester.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Incremental)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command's whole wall time, process start and file reading included.
void BM_OpensslDgst(benchmark::State& state) {
    const std::string expected = qs::platform::sha256_hex(buffer());
    if (big_file().path().empty()) return state.SkipWithError("cannot write the temporary file");
    for (auto _ : state) {
        std::string hex;
        double seconds = 0;
        if (!openssl_dgst(big_file().path(), hex, seconds)) return state.SkipWithError("openssl dgst failed");
        if (hex != expected) return state.SkipWithError("openssl and we disagree on the digest");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer_size));
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command's time less that of the same command on an empty file: the
// hashing (and reading) alone, the figure to hold ours against.
void BM_OpensslDgstNet(benchmark::State& state) {
    if (big_file().path().empty() || empty_file().path().empty()) {
        return state.SkipWithError("cannot write the temporary file");
    }
    for (auto _ : state) {
        std::string hex;
        double full = 0;
        double startup = 0;
        if (!openssl_dgst(big_file().path(), hex, full) || !openssl_dgst(empty_file().path(), hex, startup)) {
            return state.SkipWithError("openssl dgst failed");
        }
        state.SetIterationTime(std::max(full - startup, 1e-9));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer_size));
}
BENCHMARK(BM_OpensslDgstNet)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
