// Which backend serves a port name. The platform's own backend serves every name (the
// Windows communications API on Windows, termios elsewhere); a layer that offers ports of
// its own (a hosted simulated machine with COM ports) installs a factory that is asked
// first and answers nullptr for names it does not serve.
#pragma once

#include "serialbackend.h"

#include <functional>
#include <memory>
#include <string>

namespace koru::serial {

using BackendFactory = std::function<std::unique_ptr<SerialBackend>(const std::string &name)>;

// Installs `factory` (an empty one removes it) and returns the one it replaces.
BackendFactory setBackendFactory(BackendFactory factory);

// The backend for `name`: the installed factory's, else the platform's.
std::unique_ptr<SerialBackend> createBackend(const std::string &name);

// The platform's own backend.
std::unique_ptr<SerialBackend> createPlatformBackend();

} // namespace koru::serial
