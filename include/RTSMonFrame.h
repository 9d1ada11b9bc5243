#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <string>
#include <vector>

// A run of equal consecutive items of a frame: the text and how many times
// it stands there in a row.
struct RTSMonItemRun {
    std::string text;
    std::size_t count;
};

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

    // Appends and counts the item into the frame's runs at once, while it is
    // at hand, so that a publication has no items left to walk.
    void Add(const std::string& item)
    {
        items.push_back(item);
        countNewItems();
    }
    std::string GetId() { return id; }
    std::int32_t GetSampleRate() { return samplerate; }
    std::int32_t GetSamplePeriod() { return sampleperiod; }
    std::int32_t GetDownTime() { return downtime; }
    // Valid as long as the frame; use it only under the task's table lock.
    // Items are only ever appended, never changed or removed.
    std::list<std::string>& GetItems() { return items; }

    // All items as runs of equal consecutive texts, oldest first, the last
    // item appended included. The runs are kept with the frame; items that
    // were appended through GetItems are counted in here, walking only those
    // appended since the runs were last brought up to date, so a call does
    // not cost more as the frame grows. Use it only under the task's table
    // lock; the reference is valid until the frame changes.
    const std::vector<RTSMonItemRun>& GetItemRuns()
    {
        countNewItems();
        return runsOf.runs;
    }

private:
    // Brings the runs up to date from the last item they counted: a list
    // keeps its iterators valid when it grows at the back.
    void countNewItems()
    {
        // A list of fewer items than were counted was not only appended to
        // (GetItems hands it out): count it again from the start.
        if (items.size() < runsOf.counted)
            runsOf = {};
        auto next = runsOf.counted == 0 ? items.begin() : std::next(runsOf.last);
        for (; next != items.end(); ++next) {
            if (runsOf.runs.empty() || runsOf.runs.back().text != *next)
                runsOf.runs.push_back({*next, 0});
            ++runsOf.runs.back().count;
            runsOf.last = next;
            ++runsOf.counted;
        }
    }

    // What the runs have counted so far. A copy of the frame has items of
    // its own, which these iterators do not point into: it counts afresh.
    struct CountedRuns {
        CountedRuns() = default;
        CountedRuns(const CountedRuns&) {}
        CountedRuns& operator=(const CountedRuns&)
        {
            *this = CountedRuns();
            return *this;
        }
        CountedRuns(CountedRuns&&) = default;
        CountedRuns& operator=(CountedRuns&&) = default;

        std::vector<RTSMonItemRun> runs;
        std::size_t counted = 0;
        std::list<std::string>::iterator last;
    };

    std::string id;
    std::int32_t samplerate;
    std::int32_t sampleperiod;
    std::int32_t downtime;
    std::list<std::string> items;
    CountedRuns runsOf;
};
