// Keeps the record of protections being made (qor_protecting.h) true to
// zelmird while no command looks at its pairs: an entry whose protection is
// gone, or is not the one it names, is dropped, whoever removed it, so a
// killed command that is never tried again leaves nothing named for long.
#ifndef ZELMIR_AGENT_QORCD_QOR_PROTECTING_SWEEP_H
#define ZELMIR_AGENT_QORCD_QOR_PROTECTING_SWEEP_H

// at_start: the working process starts, before it serves any command.  A
// try that its supervisor's earlier working process did not live to end
// may have left a pair named as being made, its protect under way or just
// returned: when the pair's bitmap file was written afresh since the try
// named it, and zelmird protects the pair onto no other mirror, the
// protection is that protect's work, and the entry is made to name it.
// The supervisor starts the new process at once, so no other hands had
// the time to make one in between.  A pair named as being made by another
// run (qorcd started anew, with time between for other hands), or at any
// later sweep, names nothing known and is dropped; so is a protection
// named whose Add the module has not answered by the next sweep, which
// zelmird's status does not show yet: a retry then takes it for one that
// stood before, which never undoes it.
//
// One zelmird exchange per idle entry, with no lock held; an entry a
// command took meanwhile is left to it.
void qor_protecting_sweep(bool at_start);

#endif  // ZELMIR_AGENT_QORCD_QOR_PROTECTING_SWEEP_H
