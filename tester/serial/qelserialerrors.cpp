// The port error table and the mapping of POSIX error numbers to port error codes.
#include "qelserial.h"

#include <cerrno>

namespace {

struct ErrorEntry {
    qint32 code;
    const char *text;
};

constexpr qint32 EndOfTable = 0xFFFF;

// Looked up linearly up to the end marker.
constexpr ErrorEntry errorTable[] = {
    {QelSerial::NoError, "No error"},
    {QelSerial::DeviceNotFound, "Device not found"},
    {QelSerial::PermissionDenied, "Permission denied"},
    {QelSerial::OpenFail, "Open fail"},
    {QelSerial::ParityError, "Parity error"},
    {QelSerial::WriteFail, "Write fail"},
    {QelSerial::ReadFail, "Read fail"},
    {QelSerial::ResourceBusy, "Device or resource busy"},
    {QelSerial::UnsupportedOperation, "Unsupported operation"},
    {QelSerial::UnknownError, "Unknown error"},
    {QelSerial::TimedOut, "Timed out"},
    {QelSerial::DeviceNotOpened, "Device not opened"},
    {QelSerial::DataValidationFailure, "Data validation failure"},
    {EndOfTable, nullptr},
};

// The mapping is defined on the POSIX numbers; these C runtime names must carry them.
static_assert(EPERM == 1 && ENOENT == 2 && EIO == 5 && EBADF == 9 && EAGAIN == 11 && EACCES == 13 &&
                  EBUSY == 16 && ENODEV == 19 && EINVAL == 22 && ENOTTY == 25,
              "errno values differ from the POSIX numbers");

} // namespace

QString QelSerial::errorString()
{
    errorText = QStringLiteral("Unknown Error code");
    const qint32 code = lastErrorCode;
    for (const ErrorEntry *e = errorTable; e->code != EndOfTable; ++e) {
        if (e->code == code) {
            errorText = QString::fromLatin1(e->text);
            break;
        }
    }
    return errorText;
}

qint32 QelSerial::mapSystemError(int errnoValue)
{
    switch (errnoValue) {
    case EPERM:
    case EACCES:
    case EBUSY:
        return PermissionDenied;
    case ENOENT:
    case ENODEV:
        return DeviceNotFound;
    case EIO:
    case EBADF:
    case EAGAIN:
        return ResourceBusy;
    case EINVAL:
    case ENOTTY:
        return UnsupportedOperation;
    default:
        return UnknownError;
    }
}
