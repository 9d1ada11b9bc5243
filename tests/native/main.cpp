// Native tests run on one embedded interpreter. The main thread holds the
// interpreter lock whenever a test begins and must hold it when the test
// ends; threads a test starts take it only through the module's guards.
#include <gtest/gtest.h>

#include <Python.h>

#include "RTSMonitoringTask.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    const int result = RUN_ALL_TESTS();
    RTSMonitoringTask::StopAllWorkers();
    if (Py_FinalizeEx() < 0)
        return 1;
    return result;
}
