#pragma once

#include <cstdint>
#include <list>
#include <string>

// One registered monitoring: its identifier, its three figures as the caller
// gave them, and the items gathered so far, oldest first.
class RTSMonFrame {
public:
    RTSMonFrame(std::string id, std::int32_t samplerate, std::int32_t sampleperiod,
                std::int32_t downtime)
        : id(std::move(id)), samplerate(samplerate), sampleperiod(sampleperiod),
          downtime(downtime)
    {
    }

    void Add(const std::string& item) { items.push_back(item); }
    std::string GetId() { return id; }
    std::int32_t GetSampleRate() { return samplerate; }
    std::int32_t GetSamplePeriod() { return sampleperiod; }
    std::int32_t GetDownTime() { return downtime; }
    // Valid as long as the frame; use it only under the task's table lock.
    std::list<std::string>& GetItems() { return items; }

private:
    std::string id;
    std::int32_t samplerate;
    std::int32_t sampleperiod;
    std::int32_t downtime;
    std::list<std::string> items;
};
