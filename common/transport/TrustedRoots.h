// The PEM text of the root certificates the TLS client trusts, built into
// the program (its "CACERTS" resource): the build copies it from the
// system's bundle of public roots, which the servers' certificates chain
// to.
#pragma once

// Never null; empty when the build had no roots.
const char* GetTrustedRootsPem();
