/*
 * aPlatform: what the platform layer supplies beyond files, directories,
 * time, locks and threads (which have headers of their own): a wake-up for
 * poll() and the host's interface list. The Linux layer lives in unix/.
 */
#ifndef ORVANE2_APLATFORM_H
#define ORVANE2_APLATFORM_H

#include <stddef.h>
#include <stdint.h>

/* A wake-up that a poll() can wait on beside a device or socket: Signal makes
 * it readable, Clear makes it quiet again. Create answers -1 on failure;
 * Destroy closes it and sets the handle to -1. */
int aWake_Create(void);
void aWake_Signal(int wake);
void aWake_Clear(int wake);
void aWake_Destroy(int* wake);

/* IPv4 addresses (network byte order) of the interfaces that are up, leaving
 * out loopback and 0.0.0.0; at most capacity of them, their number in *count.
 * False when the host's list cannot be read. The one list of interfaces:
 * discovery sends through these, and the broker announces one of them. */
bool aPlatform_IPv4Interfaces(uint32_t* addresses, size_t capacity, size_t* count);

#endif
