// The paced machine with several caller threads: four threads, each on a null-modem pair of
// its own, open both ends, move blocks both ways and close again, while a fifth asks every
// port for its status; the pacer runs the machine meanwhile. Every block arrives whole and
// every request completes. Built with the thread sanitizer too (scripts/test), where it is the
// race check of the machine's locking across caller threads and the pacer.
#include "scenarios.h"

#include <atomic>
#include <thread>

using namespace koru;
using namespace koru::e2e;

namespace {

constexpr const char *FourPairs = R"toml(
[[slot]]
slot = 1
[slot.card]
model = "PCI-T420"
ports = 8
[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 0 }, { slot = 1, port = 1 }]
[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 2 }, { slot = 1, port = 3 }]
[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 4 }, { slot = 1, port = 5 }]
[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 6 }, { slot = 1, port = 7 }]
)toml";

enum class Moved { Whole, Spoilt, PortBusy };

// One thread's work on its pair: rounds of a block each way, read issued before the write.
Moved movesBlocks(kernel::NativeIo &io, const std::string &a, const std::string &b, unsigned seed)
{
    std::shared_ptr<kernel::NativeFile> fa, fb;
    if (io.open(u"\\??\\" + std::u16string(a.begin(), a.end()), GENERIC_READ | GENERIC_WRITE, 0, &fa) != STATUS_SUCCESS)
        return Moved::PortBusy;
    if (io.open(u"\\??\\" + std::u16string(b.begin(), b.end()), GENERIC_READ | GENERIC_WRITE, 0, &fb) != STATUS_SUCCESS) {
        io.close(fa);
        return Moved::PortBusy;
    }
    SERIAL_BAUD_RATE baud{921600};
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    for (auto &f : {fa, fb}) {
        io.deviceControl(f, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0);
        io.deviceControl(f, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0);
    }
    bool ok = true;
    for (unsigned round = 0; round < 8 && ok; ++round) {
        const auto &from = round % 2 == 0 ? fa : fb;
        const auto &to = round % 2 == 0 ? fb : fa;
        const auto data = pattern(96, seed * 16 + round);
        std::vector<std::uint8_t> got(data.size());
        auto read = io.readAsync(to, got.data(), static_cast<ULONG>(got.size()), [](NTSTATUS, ULONG_PTR) {});
        auto write = io.writeAsync(from, data.data(), static_cast<ULONG>(data.size()), [](NTSTATUS, ULONG_PTR) {});
        ok = read && write && NT_SUCCESS(io.wait(write).status) && io.wait(read).status == STATUS_SUCCESS && got == data;
    }
    io.close(fa);
    io.close(fb);
    return ok ? Moved::Whole : Moved::Spoilt;
}

TEST(PacedCallers, FourThreadsMoveBlocksWhileAFifthAsksForStatus)
{
    E2eMachine machine(FourPairs);
    ASSERT_TRUE(machine.boot());
    std::vector<std::string> names;
    for (unsigned i = 0; i < 8; ++i)
        names.push_back(machine.port(1, i)->name);
    machine.host().machine().startPaced(20.0);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> answered{0};
    std::thread asker([&] {
        kernel::NativeIo io(kernel::AccessToken::plainUser());
        while (!stop) {
            for (const auto &name : names) {
                std::shared_ptr<kernel::NativeFile> file;
                // A port that one of the movers holds open refuses a second open; that is fine.
                if (io.open(u"\\??\\" + std::u16string(name.begin(), name.end()), GENERIC_READ, 0, &file) == STATUS_SUCCESS) {
                    SERIAL_STATUS status{};
                    if (NT_SUCCESS(io.deviceControl(file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status).status))
                        ++answered;
                    io.close(file);
                }
            }
            std::this_thread::yield();
        }
    });
    std::atomic<unsigned> good{0};
    std::vector<std::thread> movers;
    for (unsigned t = 0; t < 4; ++t)
        movers.emplace_back([&, t] {
            kernel::NativeIo io;
            // A mover may find a port held by the asker for a moment: it tries again.
            for (unsigned attempt = 0; attempt < 1000; ++attempt) {
                const Moved moved = movesBlocks(io, names[2 * t], names[2 * t + 1], t + 1);
                if (moved == Moved::PortBusy) {
                    std::this_thread::yield();
                    continue;
                }
                if (moved == Moved::Whole)
                    ++good;
                return;
            }
        });
    for (auto &mover : movers)
        mover.join();
    stop = true;
    asker.join();
    machine.host().machine().stopPaced();
    EXPECT_EQ(good.load(), 4u);
    EXPECT_GT(answered.load(), 0u);
}

} // namespace
