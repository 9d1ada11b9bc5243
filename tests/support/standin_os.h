#pragma once

// Controls of the stand-in library linked into the native tests.
extern "C" {
void standin_set_pause_us(long us);
void standin_refuse_threads(int count);
long standin_sleep_calls(void);
}
