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
    // Stops the task's workers first: those in their pause are joined, those
    // inside a publication detached; none touches the task afterwards.
    ~RTSMonitoringTask();

    // Starts one more worker; false (with a line on standard output) when the
    // thread cannot be created. No memory left: std::bad_alloc, and no worker
    // started.
    bool Init();
    // Init for a registration: answers the worker it started (null when
    // none), for StopWorker should the registration fail after it.
    std::shared_ptr<RTSWorker> StartWorker();
    // Waits until a worker that StartWorker answered holds what it needs to
    // run; false (with the line of a thread that cannot be created) when it
    // found no memory for that and ended. Without the interpreter lock.
    bool AwaitStart(const std::shared_ptr<RTSWorker>& worker);
    // Stops a worker that StartWorker answered; the task's other workers go
    // on. With the interpreter lock held.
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
    // Returns once no worker is making its interpreter thread state; the
    // module calls it as the finalizing interpreter clears the module.
    static void AwaitThreadStatesBeingMade();

private:
    static void* Run(void* obj);
    bool Publish(const RTSMonSnapshot& snapshot, const RTSMonWorkers& workers, RTSWorker& worker);

    std::int32_t mFdRpmsg[2];
    RTSCoproHelper coproHelper;
    std::map<std::string, std::shared_ptr<RTSMonFrame>> rtsMonFrames;
    boost::python::object callback;
    pthread_t monThread{};
    std::shared_ptr<std::mutex> rtsMonFramesLock;
    std::shared_ptr<RTSMonWorkers> workers;
};
