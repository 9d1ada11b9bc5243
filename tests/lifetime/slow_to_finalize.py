"""Imported by the exit programs: makes the interpreter's finalization take
a moment, as a real application's does, so that what the module's threads
do meanwhile shows. The object goes as the finalizing interpreter clears
this module."""
import time


class SlowToGo:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)


slow_to_go = SlowToGo()
