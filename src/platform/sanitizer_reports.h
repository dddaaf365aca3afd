// Where a sanitizer build writes its reports.
#pragma once

// In a build with AddressSanitizer, opens "<dir>/wharfd.<pid>" for appending, with
// <dir> from the environment variable WHARFD_SANITIZER_REPORTS, and sends every
// sanitizer report of this process and of the processes it forks there. The file
// is opened at start-up because a session that later changes root or user could
// no longer open a report file by name, and a report on descriptor 2 would go to
// the client. Without the variable, or in a normal build, does nothing.
void send_sanitizer_reports_to_directory();

// In a sanitizer build, has the runtime read the map of loaded modules from /proc
// again while it still can: PAM and the name-service modules were loaded after
// start-up, and a report written after the change of root must still name the
// module and offset of their frames. Called just before chroot. Does nothing in a
// normal build.
void prepare_sanitizer_for_confinement();
