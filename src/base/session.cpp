// Storage of the session records every layer reads.
#include "base/session.h"

ConnectionIdentity connection;
ControlChannel control_channel;
LoginState login_state;
