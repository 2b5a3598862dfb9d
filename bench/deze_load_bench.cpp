// Loading a DEZE image with an 8 MiB body, beside zlib's uncompress of the
// same body alone, and the peak memory of one load.
//
//   build/bin/deze_load_bench
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DezeFile.h"
#include "DezeImage.h"

namespace {

const size_t kBody = 8u << 20;

struct Fixture {
    std::vector<uint8_t> file; // the whole DEZE file
    size_t bodySize = 0;       // inflated size
    std::string path;          // the file on disk
    Fixture() {
        deze::Image image;
        image.blocks = {deze::InfoBlock("99528558", "2.10.4", "0012AB3F", "HubLite2x4"),
                        deze::AddressedBlock(deze::Loader, 0x20000000, deze::CodeLike(1, 64 << 10)),
                        deze::AddressedBlock(deze::Firmware, 0, deze::CodeLike(2, kBody - (64 << 10) - 200))};
        file = deze::Compose(image);
        bodySize = deze::ComposeBody(image).size();
        char name[] = "/tmp/deze-bench-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
        deze::WriteFile(path, file);
    }
    ~Fixture() { unlink(path.c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

void BM_ZlibUncompress(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> body(f.bodySize);
    for (auto _ : state) {
        uLongf size = body.size();
        int r = uncompress(body.data(), &size, f.file.data() + 6, f.file.size() - 6);
        if (r != Z_OK) state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bodySize));
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

void BM_DezeFileLoad(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        DezeFile image(f.path.c_str());
        benchmark::DoNotOptimize(image.BlockCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bodySize));
    state.counters["compression_ratio"] = static_cast<double>(f.bodySize) / f.file.size();
}
BENCHMARK(BM_DezeFileLoad)->Unit(benchmark::kMillisecond);

// Loads one image in this fresh process and prints how far the resident size
// rose above what it was before, in KiB.
int loadOnce(const char* path) {
    long before = statusKiB("VmRSS:");
    {
        DezeFile image(path);
        benchmark::DoNotOptimize(image.BlockCount());
    }
    printf("%ld\n", statusKiB("VmHWM:") - before);
    return 0;
}

// One load in a new process (this program, started again), so that nothing an
// earlier benchmark left in the heap hides the load's own peak. MiB.
void BM_DezeFileLoadPeakMemory(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        char self[4096] = {0};
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) state.SkipWithError("no executable path");
        std::string command = std::string(self) + " --load-once " + f.path;
        FILE* child = popen(command.c_str(), "r");
        long growth = -1;
        if (!child || fscanf(child, "%ld", &growth) != 1) state.SkipWithError("child failed");
        if (child) pclose(child);
        state.counters["peak_growth_MiB"] = growth / 1024.0;
    }
    state.counters["file_plus_2x_body_MiB"] = (f.file.size() + 2.0 * f.bodySize) / (1 << 20);
}
BENCHMARK(BM_DezeFileLoadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--load-once") == 0) return loadOnce(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
