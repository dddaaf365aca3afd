// NLST name lists.
#pragma once

// NLST: the names `pattern` stands for, one per line on a data connection (CR LF
// in TYPE A, LF otherwise), without the lister. `pattern` is borrowed from the
// grammar ("." when the client gave none). A plain name is sent as it is for a
// file, and as the names of its entries for a directory; a name with glob
// characters is expanded (bounded), and of the directories it matches only the
// regular files are named. The data connection opens with the first name; "450 No
// files found." when there is none. A name that does not exist gets 450 with the
// error, unless it starts with "-", is the last one and nothing was sent yet: then
// it is taken as lister options and answered as LIST would. Ends with 226, or 451
// when the data could not be written. Inside a directory an urgent ABOR stops the
// list (with its own replies) and an urgent STAT is answered; the idle alarm is
// re-armed for every name. Counts one transfer.
void cmd_nlst(const char* pattern);
