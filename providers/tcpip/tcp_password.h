// tcp_password.h: the check of a conversation's user id and password against the users of the
// configuration, and the throttle that bounds how many run at once.
//
// A check costs a slow digest on purpose, so a partner that sends many attaches at once could
// otherwise take every processor; the throttle makes the surplus wait, and refuses those that
// wait too long, without holding up attaches that need no check.
#ifndef CPICTCP_TCP_PASSWORD_H
#define CPICTCP_TCP_PASSWORD_H

#include <string>

#include "tcp_config.h"
#include "tcp_wire.h"

namespace cpictcp {

enum class PasswordCheck { kAccepted, kRejected, kBusy };

// kAccepted when the configuration has the user and the password matches its digest. At most
// config.limits.checks run at once in the process; kBusy when none came free within wait_ms.
// An unknown user takes as long as a wrong password, so that timing does not tell them apart.
PasswordCheck CheckPassword(const Config& config, const std::string& user_id,
                            const Secret& password, int wait_ms);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PASSWORD_H
