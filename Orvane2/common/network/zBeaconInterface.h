/*
 * zBeaconInterface: the network interface CZMQ's beacons use is one setting
 * for the whole process. A server creating its beacon and a discovery
 * listening on an interface each hold this lock from setting the interface
 * until they are done with it, so neither sees the other's.
 *
 * Accepted interface texts: an IPv4 address, "" (CZMQ's choice) and "*"
 * (every interface). Anything else is refused and no lock is taken.
 */
#ifndef ORVANE2_ZBEACONINTERFACE_H
#define ORVANE2_ZBEACONINTERFACE_H

/* 1 holding the lock with the interface set, 0 (no lock) for a refused text. */
int zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock(void);
/* As setAndLock, saving the current interface first. */
int zBeaconInterface_backupSetAndLock(const char* interfaceText);
/* Puts the saved interface back and unlocks. */
void zBeaconInterface_restoreAndUnlock(void);
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

#endif
