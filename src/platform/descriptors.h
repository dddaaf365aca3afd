// Descriptors that must not reach the programs a session starts.
#pragma once

// Marks every descriptor from `lowest` up close-on-exec: what a super-server left
// open, and descriptors a library opened or reopened without the flag.
void close_on_exec_from(int lowest);

// Closes every descriptor from `lowest` up; `limit` (the size of the descriptor
// table, found before the child was started) bounds the fallback for kernels
// without close_range. Makes system calls only and touches no memory, so a vfork
// child may call it.
void close_descriptors_from(int lowest, int limit);
