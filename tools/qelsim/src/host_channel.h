// The channel between a running host (`qelsim run`, `qelsim bridge`) and the qelsim commands
// that ask it for a power transition from another terminal: a Unix socket FOLDER/control.sock
// that only the user the host runs as may use (the socket is made 0600 before it gets its
// name, and a caller of another user is refused by its credentials as well).
//
// A request is one line; the answer is the lines the command prints ("out TEXT", "err TEXT")
// and its exit code ("exit N") last.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace koru::qelsim {

// FOLDER/control.sock.
std::filesystem::path channelPath(const std::filesystem::path &folder);

// One caller's request, answered once.
class HostCall
{
public:
    HostCall(int connection, std::string request, pid_t caller);
    ~HostCall();
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;

    const std::string &request() const { return request_; }
    pid_t caller() const { return caller_; }
    // What the command prints and its exit code; the connection is closed then.
    void answer(int exitCode, const std::string &out, const std::string &err);

private:
    int connection_;
    std::string request_;
    pid_t caller_;
    bool answered_ = false;
};

class HostChannel
{
public:
    // Listens on the folder's socket (one a host that ended without cleaning up left behind
    // is replaced: the folder's lock is this host's); std::runtime_error when it cannot.
    explicit HostChannel(const std::filesystem::path &folder);
    ~HostChannel(); // removes the socket
    HostChannel(const HostChannel &) = delete;
    HostChannel &operator=(const HostChannel &) = delete;

    int fd() const { return listener_; } // readable when a caller waits
    // The waiting caller's request; null when it could not be read or the caller is another
    // user (refused with a message).
    std::unique_ptr<HostCall> take();

private:
    int directory_ = -1; // the folder, for names of any length (/proc/self/fd/N/control.sock)
    int listener_ = -1;
    ino_t inode_ = 0;    // the socket this host made, removed only if it is still there
};

// Sends a request to the host of the folder and copies its answer to `out` and `err`: the
// host's exit code, or nullopt when no host listens there (no socket, or one nobody serves).
std::optional<int> askHost(const std::filesystem::path &folder, const std::string &request, std::ostream &out,
                           std::ostream &err);

} // namespace koru::qelsim
