#pragma once

#include <boost/python/object.hpp>
#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RTSCoproHelper.h"
#include "RTSMonFrame.h"

struct RTSMonSnapshot;

// The workers of one task: their handles and the stop request, guarded by the
// task's table lock. Shared with the workers themselves, so that a worker
// whose callback dropped the last reference to its service can still tell,
// once the callback returns, that it has to end.
struct RTSMonWorkers {
    explicit RTSMonWorkers(std::shared_ptr<std::mutex> tableLock) : lock(std::move(tableLock)) {}

    std::shared_ptr<std::mutex> lock;
    bool stopping = false;
    std::vector<pthread_t> threads;
};

// The engine behind RT_Service.createMonitoring: the frame table in byte-wise
// identifier order, the one registered callback, and the monitoring workers
// that append to the first frame and publish it.
//
// Locks: the interpreter lock guards every Python object; the table lock
// guards the frame table, the frames' items and the worker handles. The table
// lock is never held while the interpreter lock is awaited.
class RTSMonitoringTask {
public:
    RTSMonitoringTask();
    // The copy refers to the same frames and shares the table lock; it starts
    // no worker and never stops the source's workers.
    RTSMonitoringTask(const RTSMonitoringTask& other);
    RTSMonitoringTask& operator=(const RTSMonitoringTask&) = delete;
    // Stops and joins the task's workers first (giving the interpreter lock
    // away meanwhile), so that none outlives the task.
    ~RTSMonitoringTask();

    // Starts one more worker; false (with a line on standard output) when the
    // thread cannot be created.
    bool Init();
    // Keeps the first callback other than None and files a new frame under id,
    // replacing one filed before. Always true; status has no effect.
    bool CreateMonitoring(std::string id, std::int32_t samplerate, std::int32_t sampleperiod,
                          std::int32_t downtime, std::string status,
                          const boost::python::object& callback);

    // Stops and joins every worker of every task; the module calls it before
    // the interpreter finalizes. Workers cannot be started afterwards.
    static void StopAllWorkers();

private:
    static void* Run(void* obj);
    bool Publish(const RTSMonSnapshot& snapshot, const RTSMonWorkers& workers);

    std::int32_t mFdRpmsg[2];
    RTSCoproHelper coproHelper;
    std::map<std::string, std::shared_ptr<RTSMonFrame>> rtsMonFrames;
    boost::python::object callback;
    pthread_t monThread{};
    std::shared_ptr<std::mutex> rtsMonFramesLock;
    std::shared_ptr<RTSMonWorkers> workers;
};
