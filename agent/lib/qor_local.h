// The local command client: one command without payload to qorcd over its
// unix socket, one reply back.  qorctl lists the agent's configuration and
// withdraws the host through it.
#ifndef ZELMIR_AGENT_LIB_QOR_LOCAL_H
#define ZELMIR_AGENT_LIB_QOR_LOCAL_H

#include <stdint.h>

struct qor_t;  // qor_model.h

constexpr char QORCD_SOCK_PATH[] = "/var/run/qorcd.sock";
// Send and receive time-out of the local client, in seconds; it runs on the
// host's clock.
constexpr int QORC_LOCAL_TIMEOUT = 40;

// Sends cmd (LOCAL_LIST or LOCAL_WITHDRAW) to the daemon listening at path
// and waits for its reply, each wait for the daemon bounded by timeout
// seconds.  0 when the daemon answered status 0, with the reply's payload
// (NUL-terminated, the caller frees it; null when there was none) in *reply
// when reply is not null; -1 for every failure, the daemon's refusal (a
// status other than 0) and a command other than those two included.
int qorc_local_command(const char *path, uint32_t cmd, int timeout, char **reply);

// LOCAL_LIST to qorcd: a new handle (qor_free) read from its answer with
// xml_to_qor, or null when qorcd did not answer, refused, or answered no
// document that reads as one.
qor_t *qor_local_list();

// The status of a refused withdrawal (and of DEL_CLIENT) while the host's
// protections cannot be read from zelmird or one of them cannot be removed:
// the host stays managed.
constexpr uint32_t QORC_WITHDRAW_PROTECTIONS_HELD = 10000;
// The status of a refused withdrawal while qorcd's configuration file
// cannot be written: the host stays managed (qorcd's answer to qorctl only).
constexpr uint32_t QORC_WITHDRAW_NOT_SAVED = 10001;

// qor_local_withdraw's result when the request went to qorcd and no whole
// answer came back (its time-out passed, or it closed first): qorcd may
// still withdraw the host, or may have done so, so it is neither done nor
// refused.
constexpr int QORC_WITHDRAW_NO_ANSWER = -2;

// LOCAL_WITHDRAW to qorcd: 0 when the daemon withdrew the host,
// QORC_WITHDRAW_PROTECTIONS_HELD or QORC_WITHDRAW_NOT_SAVED when it refused
// for the protections or for its configuration file, QORC_WITHDRAW_NO_ANSWER
// when it was asked and did not answer, else -1 (not asked, or refused).
int qor_local_withdraw();

#endif  // ZELMIR_AGENT_LIB_QOR_LOCAL_H
