// Parts of the restore that are not built yet are stood in for by ordinary definitions that
// answer the way the missing service's own "not installed" path does. Each of them says so in
// the log through this helper, so that a job that needed the service shows why it went as it did.
#pragma once

// Logs "<service> is not available on this host" at level 0, once per process and service
// (`service` names it: "Restoring as another user"). Any thread.
void FsrLogNotAvailable(const char* service);

// Tests: forget which services were reported, so that the next call logs again.
void FsrNotAvailableResetForTests();
