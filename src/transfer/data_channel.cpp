// Storage of the data-connection state.
#include "transfer/data_channel.h"

DataChannel data_channel;
