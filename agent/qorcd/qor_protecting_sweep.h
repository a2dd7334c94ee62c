// Keeps the record of protections being made (qor_protecting.h) true to
// zelmird while no command looks at its pairs: an entry whose protection is
// gone, or is not the one it names, is dropped, whoever removed it, so a
// killed command that is never tried again leaves nothing named for long.
#ifndef ZELMIR_AGENT_QORCD_QOR_PROTECTING_SWEEP_H
#define ZELMIR_AGENT_QORCD_QOR_PROTECTING_SWEEP_H

// at_start: the working process starts, before it serves any command.  A
// try that its supervisor's earlier working process did not live to end
// may have left a pair named as being made, its protect under way or just
// returned: what zelmird now protects the pair onto is that protect's
// work, and the entry is made to name it.  The supervisor starts the new
// process at once, and zelmird answers its requests in order, so the
// protect has been dealt with before this question is.  A pair named as
// being made by another run (qorcd started anew, with time between for
// other hands), or at any later sweep, names nothing known and is dropped.
//
// One zelmird exchange per idle entry, with no lock held; an entry a
// command took meanwhile is left to it.
void qor_protecting_sweep(bool at_start);

#endif  // ZELMIR_AGENT_QORCD_QOR_PROTECTING_SWEEP_H
