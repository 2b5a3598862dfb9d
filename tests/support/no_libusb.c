/* no_libusb: preloaded into a program to play a machine where libusb cannot
 * start: every libusb_init fails and leaves no context. */
#include <libusb-1.0/libusb.h>

int libusb_init(libusb_context** context) {
    if (context) *context = 0;
    return LIBUSB_ERROR_OTHER;
}
