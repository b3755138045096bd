#include <koru_hw/interrupt_line.h>

namespace koru::hw {

unsigned InterruptLine::addSource()
{
    for (unsigned i = 0; i < sources_.size(); ++i) {
        if (sources_[i] == 0) {
            sources_[i] = 1;
            return i;
        }
    }
    sources_.push_back(1);
    return static_cast<unsigned>(sources_.size() - 1);
}

void InterruptLine::removeSource(unsigned source)
{
    if (source >= sources_.size() || sources_[source] == 0)
        return;
    drive(source, false);
    sources_[source] = 0;
}

bool InterruptLine::sourceAsserted(unsigned source) const
{
    return source < sources_.size() && sources_[source] == 2;
}

void InterruptLine::drive(unsigned source, bool asserted)
{
    if (source >= sources_.size() || sources_[source] == 0)
        return;
    const std::uint8_t want = asserted ? 2 : 1;
    if (sources_[source] == want)
        return;
    sources_[source] = want;
    const bool before = assertedCount_ > 0;
    assertedCount_ += asserted ? 1 : -1;
    const bool after = assertedCount_ > 0;
    if (before == after)
        return;
    if (after)
        ++assertions_;
    if (listener_)
        listener_(after);
}

} // namespace koru::hw
