// The running host's socket and the requests made over it.
#include "host_channel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace koru::qelsim {

namespace {

constexpr const char *SocketName = "control.sock";
// A caller sends its request at once and reads the answer as it comes; one that does neither
// is not waited for longer than this.
constexpr int CallerSeconds = 5;

int openDirectory(const std::filesystem::path &folder)
{
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The socket's name through the folder's descriptor, which is short whatever the folder's path.
sockaddr_un addressIn(int directory, const std::string &name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool sendAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one line (without its newline); false at the end or an error before one came.
bool readLine(int fd, std::string &buffer, std::string &line)
{
    for (;;) {
        const auto end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void appendLines(std::string &to, const char *tag, const std::string &text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        to += std::string(tag) + " " + line + "\n";
}

std::string answerText(int exitCode, const std::string &out, const std::string &err)
{
    std::string text;
    appendLines(text, "out", out);
    appendLines(text, "err", err);
    return text + "exit " + std::to_string(exitCode) + "\n";
}

void setTimeouts(int fd)
{
    timeval limit{CallerSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

} // namespace

std::filesystem::path channelPath(const std::filesystem::path &folder)
{
    return folder / SocketName;
}

HostCall::HostCall(int connection, std::string request, pid_t caller)
    : connection_(connection), request_(std::move(request)), caller_(caller)
{
}

HostCall::~HostCall()
{
    if (!answered_)
        answer(1, "", "qelsim: the host could not serve the request");
}

void HostCall::answer(int exitCode, const std::string &out, const std::string &err)
{
    if (answered_)
        return;
    answered_ = true;
    sendAll(connection_, answerText(exitCode, out, err));
    ::close(connection_);
}

HostChannel::HostChannel(const std::filesystem::path &folder)
{
    auto fail = [&](const std::string &what) {
        const std::string message = what + " " + channelPath(folder).string() + ": " + std::strerror(errno);
        if (listener_ >= 0)
            ::close(listener_);
        if (directory_ >= 0)
            ::close(directory_);
        throw std::runtime_error(message);
    };
    directory_ = openDirectory(folder);
    if (directory_ < 0)
        fail("cannot open the folder of");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        fail("cannot make the socket");
    // Made under a name of its own and given only to its owner before it is listened on and
    // renamed, so no other user ever finds it usable.
    const std::string made = std::string(SocketName) + "." + std::to_string(::getpid());
    ::unlinkat(directory_, made.c_str(), 0);
    const sockaddr_un address = addressIn(directory_, made);
    if (::bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("cannot make the socket");
    if (::fchmodat(directory_, made.c_str(), S_IRUSR | S_IWUSR, 0) != 0 || ::listen(listener_, 8) != 0 ||
        ::renameat(directory_, made.c_str(), directory_, SocketName) != 0) {
        const int error = errno;
        ::unlinkat(directory_, made.c_str(), 0);
        errno = error;
        fail("cannot listen on");
    }
    struct stat named{};
    if (::fstatat(directory_, SocketName, &named, AT_SYMLINK_NOFOLLOW) == 0)
        inode_ = named.st_ino;
}

HostChannel::~HostChannel()
{
    struct stat now{};
    if (::fstatat(directory_, SocketName, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == inode_)
        ::unlinkat(directory_, SocketName, 0);
    ::close(listener_);
    ::close(directory_);
}

std::unique_ptr<HostCall> HostChannel::take()
{
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return nullptr;
    setTimeouts(connection);
    ucred caller{};
    socklen_t length = sizeof caller;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &caller, &length) != 0 || caller.uid != ::geteuid()) {
        sendAll(connection, answerText(1, "",
                                       "qelsim: this machine's host runs as another user (uid " +
                                           std::to_string(::geteuid()) + "); only that user may ask it"));
        ::close(connection);
        return nullptr;
    }
    std::string buffer, request;
    if (!readLine(connection, buffer, request)) {
        ::close(connection);
        return nullptr;
    }
    return std::make_unique<HostCall>(connection, request, caller.pid);
}

std::optional<int> askHost(const std::filesystem::path &folder, const std::string &request, std::ostream &out,
                           std::ostream &err)
{
    const int directory = openDirectory(folder);
    if (directory < 0)
        return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressIn(directory, SocketName);
    const int connected = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int error = errno;
    ::close(directory);
    if (connected != 0) {
        if (fd >= 0)
            ::close(fd);
        // No socket, or one that a host which ended without cleaning up left behind.
        if (error == ENOENT || error == ECONNREFUSED)
            return std::nullopt;
        if (error == EACCES)
            err << "qelsim: the host of " << folder.string() << " runs as another user; only that user may ask it\n";
        else
            err << "qelsim: cannot reach the host of " << folder.string() << ": " << std::strerror(error) << "\n";
        return 1;
    }
    std::optional<int> exitCode;
    std::string buffer, line;
    if (sendAll(fd, request + "\n"))
        while (!exitCode && readLine(fd, buffer, line)) {
            if (line.rfind("out ", 0) == 0)
                out << line.substr(4) << "\n";
            else if (line.rfind("err ", 0) == 0)
                err << line.substr(4) << "\n";
            else if (line.rfind("exit ", 0) == 0)
                exitCode = std::atoi(line.c_str() + 5);
        }
    ::close(fd);
    if (!exitCode) {
        err << "qelsim: the host of " << folder.string() << " ended before it answered\n";
        return 1;
    }
    return exitCode;
}

} // namespace koru::qelsim
