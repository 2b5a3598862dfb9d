/*
 * aMulticast: a small UDP multicast socket, a sender or a receiver of one
 * group and port. Every socket uses 127.0.0.1 unless told otherwise, a
 * time-to-live of 1 and multicast loopback, so what it sends stays on the
 * host. Receivers never share a port: a bind fails when another socket holds
 * it, which is how a discovery tells that a server listens there.
 */
#ifndef ORVANE2_AMULTICAST_H
#define ORVANE2_AMULTICAST_H

#include <stddef.h>
#include <stdint.h>

typedef struct aMulticast aMulticast;

/* Addresses in network byte order; an interface of 0 means 127.0.0.1. NULL on any failure. */
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender);
/* Bytes sent; -1 on failure, -2 for a null socket, -3 for a receiver. */
int aMulticast_Send(aMulticast* multicast, const uint8_t* data, size_t length);
/* The length of one datagram, waiting up to the 1 s receive time-out (at most
 * size bytes are stored: a longer datagram answers more than size);
 * -1 on failure or time-out, -2 for a null socket, -3 for a sender. */
int aMulticast_Receive(aMulticast* multicast, uint8_t* buffer, size_t size);
/* The same, with the sender's IPv4 address (network byte order) into source. */
int aMulticast_ReceiveFrom(aMulticast* multicast, uint8_t* buffer, size_t size, uint32_t* source);
/* The socket's descriptor, for a poll; -1 for a null socket. */
int aMulticast_Descriptor(const aMulticast* multicast);
/* Closes and frees; the caller's handle becomes NULL. 0, or -2 for a null socket. */
int aMulticast_Destroy(aMulticast** multicast);

#endif
