// Cost of the registry and path operations the driver and the tools make per request.
#include <koru_store/machine_folder.h>
#include <koru_store/registry_store.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class Scratch
{
public:
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "koru-store-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

void RegistrySetDword(benchmark::State &state)
{
    Scratch scratch;
    koru::store::RegistryStore registry(scratch.path() / "registry.db");
    const auto key = registry.createPath("\\Registry\\Machine\\Software\\Merolin\\KORU_BID_Flag").value.key;
    std::uint32_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(registry.setDword(key, "AllQelPortInstalled", ++value));
}
BENCHMARK(RegistrySetDword);

void RegistryOpenAndQuery(benchmark::State &state)
{
    Scratch scratch;
    koru::store::RegistryStore registry(scratch.path() / "registry.db");
    const auto key = registry.createPath("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\VEX\\"
                                         "SERQELVEX_1E5C000D\\00030000:0000\\Device Parameters")
                         .value.key;
    registry.setString(key, "PortName", "COM3");
    for (auto _ : state) {
        const auto opened = registry.openPath("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\VEX\\"
                                              "SERQELVEX_1E5C000D\\00030000:0000\\Device Parameters");
        benchmark::DoNotOptimize(registry.queryValue(opened.value, "portname"));
    }
}
BENCHMARK(RegistryOpenAndQuery);

void MapWindowsPath(benchmark::State &state)
{
    Scratch scratch;
    koru::store::MachineFolder folder(scratch.path() / "m");
    for (auto _ : state)
        benchmark::DoNotOptimize(folder.paths().map("\\SystemRoot\\QelSerBIDNew.dat"));
}
BENCHMARK(MapWindowsPath);

} // namespace

BENCHMARK_MAIN();
