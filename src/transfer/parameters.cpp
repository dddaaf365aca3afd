// Storage of the transfer parameters.
#include "transfer/parameters.h"

TransferParameters transfer_parameters;
