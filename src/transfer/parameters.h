// The transfer parameters TYPE, STRU and MODE set, and the restart point REST set
// for the next transfer. The grammar writes them; the transfers read them.
#pragma once

// The values are the grammar's code numbers.
enum TransferType : int { TYPE_A = 1, TYPE_E = 2, TYPE_I = 3, TYPE_L = 4 };
enum TransferForm : int { FORM_N = 1, FORM_T = 2, FORM_C = 3 };
enum FileStructure : int { STRU_F = 1, STRU_R = 2, STRU_P = 3 };
enum TransferMode : int { MODE_S = 1, MODE_B = 2, MODE_C = 3 };

struct TransferParameters {
    int transfer_type = TYPE_A;    // TransferType
    int transfer_form = FORM_N;    // TransferForm
    int structure = STRU_F;        // FileStructure
    int transfer_mode = MODE_S;    // TransferMode
    long long restart_offset = 0;  // REST offset for the next command, 0 none; cleared after
                                   // every command but REST and RNFR
};
extern TransferParameters transfer_parameters;
