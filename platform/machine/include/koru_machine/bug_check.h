// Stopping the machine: a bug check with its code, four parameters and a readable message.
// The report goes to stderr with the name of whatever is running (a test names itself through
// setBugCheckContext), then the process stops: a bug check never returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace koru::machine {

struct BugCheck {
    std::uint32_t code = 0;
    std::uintptr_t parameters[4] = {0, 0, 0, 0};
    std::string message;
};

// Codes of the stops that the machine itself raises (the kernel layer uses the documented
// bug-check codes for the rules it enforces).
constexpr std::uint32_t BugCheckMachineDeadlock = 0x4B0000D1; // a wait that nothing can satisfy
constexpr std::uint32_t BugCheckInterruptStorm = 0x000000F2;  // level line nobody services

[[noreturn]] void bugCheck(const BugCheck &check);
[[noreturn]] void bugCheck(std::uint32_t code, const std::string &message, std::uintptr_t p1 = 0,
                           std::uintptr_t p2 = 0, std::uintptr_t p3 = 0, std::uintptr_t p4 = 0);

// The text printed for a bug check (also what the tests match).
std::string formatBugCheck(const BugCheck &check);

// Names the running scenario in bug-check reports (a test sets the test's name).
void setBugCheckContext(std::function<std::string()> context);
// Called with the report before the process stops (for hosts that keep a log).
void setBugCheckObserver(std::function<void(const BugCheck &)> observer);

} // namespace koru::machine
