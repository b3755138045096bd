// Errors the machine's stores raise when a folder cannot be hosted or read at all. Expected
// failures of single operations (a missing key, a refused path) are results, not exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace koru::store {

class StoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Another process (or another host object in this one) already hosts the machine folder.
class FolderInUseError : public StoreError
{
public:
    using StoreError::StoreError;
};

} // namespace koru::store
