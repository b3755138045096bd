// A fixed-capacity FIFO of trivially copyable values.
#pragma once

#include <array>
#include <cstddef>

namespace koru::hw {

template <typename T, std::size_t N>
class FixedRing
{
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == N; }
    static constexpr std::size_t capacity() { return N; }
    void clear() { head_ = size_ = 0; }
    // Callers check full() / empty() first.
    void push(const T &v)
    {
        data_[(head_ + size_) % N] = v;
        ++size_;
    }
    T pop()
    {
        T v = data_[head_];
        head_ = (head_ + 1) % N;
        --size_;
        return v;
    }
    const T &front() const { return data_[head_]; }
    const T &at(std::size_t i) const { return data_[(head_ + i) % N]; }

private:
    std::array<T, N> data_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

} // namespace koru::hw
