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
// config.limits.checks run at once in the process, and of those at most checks_per_lu for
// attaches from one partner LU; kBusy when none came free within wait_ms. An unknown user costs
// what the table's most expensive line costs, so that timing does not tell user ids.
PasswordCheck CheckPassword(const Config& config, const std::string& partner_lu,
                            const std::string& user_id, const Secret& password, int wait_ms);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PASSWORD_H
