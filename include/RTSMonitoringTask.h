#pragma once

#include <boost/python/object.hpp>
#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "RTSCoproHelper.h"
#include "RTSMonFrame.h"

struct RTSMonSnapshot;
struct RTSMonWorkers;
struct RTSWorker;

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
    // Stops the task's workers first; none touches the task afterwards
    // (src/monitoringTask/RTSWorker.h says how they stop).
    ~RTSMonitoringTask();

    // Starts one more worker; false (with a line on standard output) when the
    // thread cannot be created. No memory left: std::bad_alloc, and no worker
    // started. A worker that then finds no memory to begin prints that line
    // too, and ends.
    bool Init();
    // Init for a registration: answers the worker it started (null when
    // none), for StopWorker should the registration fail after it.
    std::shared_ptr<RTSWorker> StartWorker();
    // Stops a worker that StartWorker answered; the task's other workers go
    // on.
    void StopWorker(const std::shared_ptr<RTSWorker>& worker);
    // Keeps the first callback other than None and files a new frame under id,
    // replacing one filed before. Always true; status has no effect. No
    // memory left: std::bad_alloc, with the task as it was.
    bool CreateMonitoring(std::string id, std::int32_t samplerate, std::int32_t sampleperiod,
                          std::int32_t downtime, std::string status,
                          const boost::python::object& callback);

    // The collector's view of the task: the stored callback.
    int Traverse(visitproc visit, void* arg);
    // Breaks a reference cycle through the callback: stops the workers and
    // drops the callback.
    void Clear();

    // Stops every worker of every task; the module calls it before the
    // interpreter finalizes. Workers cannot be started afterwards. False when
    // SIGINT ended the wait for workers inside their callbacks, with the
    // Python error set.
    static bool StopAllWorkers();
    // Called once at import: holds the workers' last thread states back as
    // the interpreter is torn down, also when StopAllWorkers never ran. False
    // with a Python error set when it cannot.
    static bool GuardTeardown();

private:
    static void* Run(void* obj);
    bool Publish(const RTSMonSnapshot& snapshot, RTSMonWorkers& workers, RTSWorker& worker);

    std::int32_t mFdRpmsg[2];
    RTSCoproHelper coproHelper;
    std::map<std::string, std::shared_ptr<RTSMonFrame>> rtsMonFrames;
    boost::python::object callback;
    pthread_t monThread{};
    std::shared_ptr<std::mutex> rtsMonFramesLock;
    std::shared_ptr<RTSMonWorkers> workers;
};
