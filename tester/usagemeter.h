// The load monitor of the console: the tester process's own CPU share and private memory,
// and the 100-sample averages that the console shows about once a second.
#pragma once

#include <QtGlobal>

#include <functional>

class UsageMeter
{
public:
    // Where the readings come from; the default reads the running process.
    struct Source {
        std::function<quint32()> processorCount;
        std::function<quint64()> wallTime;               // 100-ns units
        std::function<bool(quint64 *)> processTime;      // kernel + user, 100-ns units
        std::function<qint64()> privateMemory;           // bytes, -1 when unreadable
    };
    static Source systemSource();

    UsageMeter();
    explicit UsageMeter(Source source);

    // Share of the machine's whole CPU capacity used by the process since the previous call,
    // in percent; 0 on the first call, -1 when no time has passed or the time is unreadable.
    float cpuUsage();
    // Private memory of the process in bytes, or -1.
    qint64 memoryUsage();

private:
    Source source;
    quint32 processors = 0;
    quint64 previousWall = 0;
    quint64 previousProcess = 0;
};

// One averaging window of the load monitor: 100 samples, then one display.
class LoadSamples
{
public:
    static constexpr int Size = 100;

    bool full() const { return count == Size; }
    int size() const { return count; }
    // Stores one sample: a negative CPU share as 0, memory in KiB (bytes / 1024, so -1 is 0).
    void add(float cpuPercent, qint64 memoryBytes);
    float cpuAverage() const;  // sum of the samples / 100
    qint32 memoryAverage() const;
    void reset() { count = 0; }

private:
    int count = 0;
    float cpuSamples[Size] = {};
    qint32 memSamples[Size] = {};
};
