// Micro-benchmarks of the hot paths, each kernel by name: the Brontal part value, the nibble CRC
// of both pass shapes, unpacking, image loading in both forms, and the capture block reader over
// a sweep of its buffer sizes. Their figures are in bench/RESULTS.md.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture_reader.hpp"
#include "crc_passes.hpp"
#include "fixtures.hpp"
#include "part_checksum.hpp"
#include "rom_image.hpp"
#include "unpack.hpp"

namespace {

// Keeps what the code under test prints ("Unpacking data...", progress lines) out of the
// report while the benchmark loop runs.
class QuietStdout {
  public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_;
};

const fixtures::Nibbles& two_roms() {
    static const fixtures::Nibbles image = fixtures::random_nibbles(0x40000, 9);
    return image;
}

// Each kernel by name, so that every fast path stands beside the code it must beat.
template <std::uint8_t (*VALUE)(const std::uint8_t*, std::uint32_t)>
void BM_PartChecksum(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(VALUE(two_roms().data(), 0x10000));
    }
    state.SetBytesProcessed(state.iterations() * PART_NIBBLES);
}
BENCHMARK(BM_PartChecksum<part_checksum_reference>)->Name("PartChecksum/reference");
BENCHMARK(BM_PartChecksum<part_checksum_portable>)->Name("PartChecksum/portable");
#if defined(ROMTOOLS_X86_64)
BENCHMARK(BM_PartChecksum<part_checksum_ssse3>)->Name("PartChecksum/ssse3");
#endif

template <std::uint16_t (*CRC)(const std::uint8_t*, const CrcPass&)>
void BM_NibbleCrc(benchmark::State& state) {
    const PassLine& line = CRC_PASS_LINES[state.range(0)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(CRC(two_roms().data(), line.pass));
    }
    const std::string text = line.format;
    state.SetLabel(text.substr(0, text.find(" =")));
    state.SetBytesProcessed(state.iterations() * 32 * line.pass.count * line.pass.repeats);
}
// Pass 0 and pass 1 of a Dirvo ROM: the two shapes of pass, interleaved and in order.
BENCHMARK(BM_NibbleCrc<nibble_crc_reference>)->Name("NibbleCrc/reference")->Arg(2)->Arg(3);
#if defined(ROMTOOLS_X86_64)
BENCHMARK(BM_NibbleCrc<nibble_crc_pclmul>)->Name("NibbleCrc/pclmul")->Arg(2)->Arg(3);
#endif
#if defined(ROMTOOLS_ARM64)
BENCHMARK(BM_NibbleCrc<nibble_crc_pmull>)->Name("NibbleCrc/pmull")->Arg(2)->Arg(3);
#endif

template <void (*UNPACK)(const std::uint8_t*, std::size_t, std::uint8_t*)>
void BM_Unpack(benchmark::State& state) {
    static const fixtures::Bytes packed = fixtures::pack(two_roms());
    std::vector<std::uint8_t> nibbles(2 * packed.size());
    for (auto _ : state) {
        UNPACK(packed.data(), packed.size(), nibbles.data());
        benchmark::DoNotOptimize(nibbles.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packed.size()));
}
BENCHMARK(BM_Unpack<unpack_nibbles_portable>)->Name("Unpack/portable");
#if defined(ROMTOOLS_X86_64)
BENCHMARK(BM_Unpack<unpack_nibbles_sse2>)->Name("Unpack/sse2");
#endif
#if defined(ROMTOOLS_ARM64)
BENCHMARK(BM_Unpack<unpack_nibbles_neon>)->Name("Unpack/neon");
#endif

void BM_LoadNibbleImage(benchmark::State& state) {
    const bool packed = state.range(0) != 0;
    const fixtures::Bytes file = packed ? fixtures::pack(two_roms()) : two_roms();
    QuietStdout quiet;
    for (auto _ : state) {
        NibbleImage image;
        load_nibble_image(&image, file.data(), static_cast<std::uint32_t>(file.size()));
        benchmark::DoNotOptimize(image.nibbles);
        free_nibble_image(&image);
    }
    state.SetLabel(packed ? "packed" : "unpacked");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_LoadNibbleImage)->Arg(0)->Arg(1);

// A capture of 1 MiB of data joined to /dev/null, with input and output buffers of the size
// given in KiB: the sweep behind CAPTURE_INPUT_BYTES and CAPTURE_OUTPUT_BYTES.
void BM_ReadCaptureBlocks(benchmark::State& state) {
    fixtures::Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    fixtures::TempFolder folder;
    const std::string name = folder / "bench.cap";
    fixtures::write_file(name, fixtures::capture_of(data));
    ConverterState converter;
    converter.input_size = static_cast<std::size_t>(state.range(0)) * 1024;
    converter.output_size = converter.input_size;
    if (file_create_output("/dev/null", false, &converter.destination) != 0) {
        state.SkipWithError("no /dev/null");
        return;
    }
    QuietStdout quiet;
    for (auto _ : state) {
        FileHandle source = NO_FILE;
        bool may_wait = false;
        file_open_stream(name.c_str(), &source, &may_wait);
        converter.address = 0;
        read_capture_source(&converter, source, may_wait, "BENCH.CAP");
        flush_capture_output(&converter);
        file_close(source);
    }
    file_close(converter.destination);
    state.SetLabel(std::to_string(state.range(0)) + " KiB buffers");
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(data.size() / 128 * 132));
}
BENCHMARK(BM_ReadCaptureBlocks)->RangeMultiplier(4)->Range(4, 4096);

}  // namespace

BENCHMARK_MAIN();
