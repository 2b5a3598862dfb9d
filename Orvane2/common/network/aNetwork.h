/*
 * aNetwork: turning the network layer on. A program that links the network
 * library's object (CMake: orvane2_network) is registered before main. A
 * program linked by hand against liborvane2_network.a (with CZMQ and libzmq)
 * calls aNetwork_Enable once before its first connect: without it, links
 * with networking enabled answer aErrMode. Calling it again does nothing.
 */
#ifndef ORVANE2_ANETWORK_H
#define ORVANE2_ANETWORK_H

/* Registers the broker, the aEther client transport and network discovery
 * with the link engine and discovery. */
void aNetwork_Enable(void);

#endif
