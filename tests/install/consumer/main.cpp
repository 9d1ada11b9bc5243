// Links RTSCoproHelper from the installed module and calls it: closing a
// channel that was never opened answers 0.
#include <cstdio>

#include "RTSCoproHelper.h"

int main()
{
    RTSCoproHelper helper;
    const int answer = helper.Copro_closeTtyRpmsg(0);
    std::printf("Copro_closeTtyRpmsg(0) = %d\n", answer);
    return answer == 0 ? 0 : 1;
}
