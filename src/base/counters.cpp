// Storage of the session's transfer counters.
#include "base/counters.h"

TransferCounters transfer_counters;
