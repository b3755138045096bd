// Two pseudo-terminal pairs joined by a LineRelay: two ports on one cable, port a() and b().
#pragma once

#include "line_relay.h"
#include "pty_pair.h"

namespace koru::test {

class PtyCable
{
public:
    explicit PtyCable(Pacing pacing = Pacing::PassThrough)
        : relay(portA.masterFd(), portB.masterFd(), pacing)
    {
    }

    PtyPair &a() { return portA; }
    PtyPair &b() { return portB; }
    LineRelay &line() { return relay; }

private:
    PtyPair portA;
    PtyPair portB;
    LineRelay relay; // declared last: stops before the pairs close
};

} // namespace koru::test
