// usb_holder SERIAL: opens a USB module as another program would and holds it
// until SIGTERM or SIGINT. Prints "held" once it has the device, or "error N".
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "aStreamUSB.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    aStream* stream = nullptr;
    aErr err = aStream_CreateUSB(static_cast<uint32_t>(strtoul(argv[1], nullptr, 16)), &stream);
    if (err != aErrNone) {
        printf("error %d\n", err);
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    printf("held\n");
    fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    aStream_Destroy(&stream);
    return 0;
}
